#!/usr/bin/env bash
# Large files in bounded memory, beside the established tools, in one run:
#   1. unpack of a packed data file of UNPACK_MIB MiB (default 2048) with `tl3-release unpack`,
#      beside `xz -d` on the raw LZMA2 stream inside the same container;
#   2. apply of a zero-element ensemble patch to a data file of APPLY_MIB MiB (default 1024) with a
#      small change, made by `tl3-release patch`, beside `bspatch` on the same pair.
# The data is generated (deterministic): 1 MiB pieces, some random, some of low entropy, some
# repeating an earlier piece with a few changes, so that it compresses to about half. The raw LZMA2
# stream is made by `xz --format=raw` (preset 1, 8 MiB dictionary) as two halves joined, and the
# container is that stream behind the container header. The bsdiff patch is written directly in
# bsdiff's format (a 1 GiB input is far beyond what bsdiff itself can take on this machine).
# Times and peak memory (maximum resident set, /usr/bin/time) are medians over RUNS runs, the tools
# taking turns in each run. This tool writes every output under a temporary name and syncs it to
# disk before renaming it; the peers only write into the page cache, so each peer is also timed
# with its output synced afterwards (`sync FILE`).
# BASELINE=path/to/an/older/tl3-release adds its peak memory and time on the same inputs.
# Targets: unpack peak <= 64 MiB + the dictionary, time <= 1.1x xz -d; apply peak <= 64 MiB + the
# old file's mapped pages, time <= 1.0x bspatch.
# Usage: bench/bigfiles.sh [RUNS]   (build first: scripts/build.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS=${1:-3}
UNPACK_MIB=${UNPACK_MIB:-2048}
APPLY_MIB=${APPLY_MIB:-1024}
BUILD_DIR=${BUILD_DIR:-build}
TOOL="$BUILD_DIR/tl3-release"
[ -x "$TOOL" ] || { echo "missing $TOOL: run scripts/build.sh first" >&2; exit 2; }
for t in bspatch xz /usr/bin/time; do
    command -v "$t" >/dev/null || { echo "missing $t (apt-get install bsdiff xz-utils time)" >&2; exit 2; }
done
# The outputs are several GiB: keep them on the build's disk, not in a tmpfs.
WORK=$(mktemp -d "${BENCH_DIR:-$BUILD_DIR}/bigfiles.XXXXXX")
trap 'rm -rf "$WORK"' EXIT

python3 - "$RUNS" "$UNPACK_MIB" "$APPLY_MIB" "$TOOL" "$WORK" "${BASELINE:-}" <<'PY'
import bz2, os, random, statistics, struct, subprocess, sys, time, zlib

sys.path.insert(0, "fuzz")
from make_seeds import varint  # the patcher's varint32

runs, unpack_mib, apply_mib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
tool, work, baseline = os.path.abspath(sys.argv[4]), sys.argv[5], sys.argv[6]
MIB = 1 << 20
DICT = 8 * MIB

def log(text):
    print(text, file=sys.stderr, flush=True)

def generate(path, mib, seed):
    rng = random.Random(seed)
    low = bytes(range(16)) * 16
    pieces = []
    with open(path, "wb") as f:
        for i in range(mib):
            kind = rng.random()
            if kind < 0.3 or not pieces:
                piece = rng.randbytes(MIB)
            elif kind < 0.6:
                piece = rng.randbytes(MIB).translate(low)
            else:
                piece = bytearray(rng.choice(pieces))
                for _ in range(64):
                    piece[rng.randrange(MIB)] = rng.randrange(256)
                piece = bytes(piece)
            pieces = (pieces + [piece])[-8:]
            f.write(piece)

def checksum(path):
    crc = 0
    with open(path, "rb") as f:
        while chunk := f.read(16 * MIB):
            crc = zlib.crc32(chunk, crc)
    return crc ^ 0xFFFFFFFF  # the register without its final complement

def raw_lzma2(src, dst):
    """Compresses src as one raw LZMA2 stream: two halves on two cores, the first without its end
    marker (the second starts with a dictionary reset, so they join into one stream)."""
    size = os.path.getsize(src)
    half = size // 2
    procs = []
    for i, (start, length) in enumerate(((0, half), (half, size - half))):
        cmd = "tail -c +%d %s | head -c %d | xz --format=raw --lzma2=preset=1,dict=%d -c > %s.%d" % (
            start + 1, src, length, DICT, dst, i)
        procs.append(subprocess.Popen(cmd, shell=True))
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("xz failed")
    with open(dst, "wb") as out:
        for i in range(2):
            with open("%s.%d" % (dst, i), "rb") as f:
                data = f.read()
            if i == 0:
                assert data[-1] == 0
                data = data[:-1]
            out.write(data)
            os.remove("%s.%d" % (dst, i))

def property_byte(dictionary):
    for p in range(40):
        if (2 | (p & 1)) << (p // 2 + 11) >= dictionary:
            return p
    return 40

def run(cmd, output=None, stdout_path=None, sync=False):
    """Runs cmd once; returns (seconds, peak KiB). The peak comes from /usr/bin/time: a child forked
    from this Python process would inherit Python's own high-water mark. With `sync`, the time
    includes syncing `output` to disk afterwards."""
    if output and os.path.exists(output):
        os.remove(output)
    subprocess.run(["sync"], check=True)
    rss_file = os.path.join(work, "rss.txt")
    stdout = open(stdout_path, "wb") if stdout_path else subprocess.DEVNULL
    start = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", rss_file] + cmd, stdout=stdout, stderr=subprocess.PIPE)
    if sync:
        subprocess.run(["sync", output], check=True)
    elapsed = time.perf_counter() - start
    if stdout_path:
        stdout.close()
    if p.returncode != 0:
        raise SystemExit("failed: %s\n%s" % (" ".join(cmd), p.stderr.decode(errors="replace")[-2000:]))
    with open(rss_file) as f:
        return elapsed, int(f.read().split()[-1])

def same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0

def table(title, rows, reference):
    print("\n" + title)
    print("| tool | time (s) | vs %s | peak memory (MiB) |" % reference)
    print("|---|---:|---:|---:|")
    ref = rows[0][1]
    for name, t, kib in rows:
        print("| %s | %.2f | %.2fx | %.1f |" % (name, t, t / ref, kib / 1024))

def measure(cases):
    results = {name: [] for name, _ in cases}
    for r in range(runs):
        for name, fn in (cases if r % 2 == 0 else cases[::-1]):
            results[name].append(fn())
    return [(name, statistics.median(x[0] for x in results[name]), statistics.median(x[1] for x in results[name]))
            for name, _ in cases]

# --- 1. unpack ---------------------------------------------------------------------------------
data = os.path.join(work, "data")
log("generating %d MiB of data" % unpack_mib)
generate(data, unpack_mib, 1)
log("compressing it as a raw LZMA2 stream")
raw = os.path.join(work, "data.lzma2")
raw_lzma2(data, raw)
packed = os.path.join(work, "data.packed")
with open(packed, "wb") as out:
    out.write(varint(132781929) + varint(checksum(data)) + varint(1))
    out.write(bytes([property_byte(DICT)]) + varint(os.path.getsize(data)))
    with open(raw, "rb") as f:
        while chunk := f.read(16 * MIB):
            out.write(chunk)
out_xz, out_tool, out_base = (os.path.join(work, n) for n in ("out.xz", "out.tool", "out.base"))
xz_cmd = ["xz", "-d", "--format=raw", "--lzma2=dict=%d" % DICT, "-c", raw]
cases = [
    ("xz -d (raw LZMA2)", lambda: run(xz_cmd, out_xz, stdout_path=out_xz)),
    ("xz -d, output synced", lambda: run(xz_cmd, out_xz, stdout_path=out_xz, sync=True)),
    ("tl3-release unpack", lambda: run([tool, "unpack", packed, out_tool], out_tool)),
]
if baseline:
    cases.append(("before (whole file in memory)", lambda: run([baseline, "unpack", packed, out_base], out_base)))
log("unpacking, %d runs" % runs)
rows = measure(cases)
assert same(out_tool, data) and same(out_xz, data), "unpacked output differs"
if baseline:
    assert same(out_base, data)
for p in (out_xz, out_tool, out_base, raw):
    if os.path.exists(p):
        os.remove(p)
table("Unpack of a %d MiB packed data file (raw LZMA2 %.0f MiB, dictionary %d MiB), median of %d" %
      (unpack_mib, os.path.getsize(packed) / MIB, DICT // MIB, runs), rows, "xz -d")
os.remove(packed)

# --- 2. apply ----------------------------------------------------------------------------------
old, new = os.path.join(work, "old"), os.path.join(work, "new")
log("generating the %d MiB pair" % apply_mib)
with open(data, "rb") as src, open(old, "wb") as out:
    for _ in range(apply_mib):
        out.write(src.read(MIB))
os.remove(data)
size = os.path.getsize(old)
middle = size // 2
inserted = random.Random(7).randbytes(4096)
edits = {size // 7: 0x11, size // 3: 0x22, (size * 5) // 6: 0x33}
with open(old, "rb") as src, open(new, "wb") as out:
    done = 0
    while done < size:
        chunk = bytearray(src.read(min(16 * MIB, size - done)))
        for at, delta in edits.items():
            if done <= at < done + len(chunk):
                chunk[at - done] = (chunk[at - done] + delta) & 0xFF
        if done <= middle < done + len(chunk):
            out.write(chunk[:middle - done] + inserted + chunk[middle - done:])
        else:
            out.write(chunk)
        done += len(chunk)

# bsdiff's format: "BSDIFF40", the control length, the diff length and the new size (8 bytes each,
# sign and magnitude), then bzip2 blocks of the control triples, the corrections and the literals.
def off(v):
    return struct.pack("<Q", (-v | (1 << 63)) if v < 0 else v)
bsd = os.path.join(work, "patch.bsdiff")
ctrl = bz2.compress(off(middle) + off(len(inserted)) + off(0) + off(size - middle) + off(0) + off(0))
diff_comp = bz2.BZ2Compressor(9)
diff_parts = []
for start in range(0, size, 16 * MIB):
    chunk = bytearray(min(16 * MIB, size - start))
    for at, delta in edits.items():
        if start <= at < start + len(chunk):
            chunk[at - start] = delta
    diff_parts.append(diff_comp.compress(bytes(chunk)))
diff_parts.append(diff_comp.flush())
diff_block = b"".join(diff_parts)
with open(bsd, "wb") as f:
    f.write(b"BSDIFF40" + off(len(ctrl)) + off(len(diff_block)) + off(size + len(inserted)))
    f.write(ctrl + diff_block + bz2.compress(inserted))

ens = os.path.join(work, "patch.tl3")
log("making the ensemble patch with tl3-release patch")
make_time, make_kib = run([tool, "patch", old, new, ens])
out_bs, out_tool, out_base = (os.path.join(work, n) for n in ("out.bspatch", "out.tool", "out.base"))
cases = [
    ("bspatch", lambda: run(["bspatch", old, out_bs, bsd], out_bs)),
    ("bspatch, output synced", lambda: run(["bspatch", old, out_bs, bsd], out_bs, sync=True)),
    ("tl3-release apply", lambda: run([tool, "apply", old, ens, out_tool], out_tool)),
]
if baseline:
    cases.append(("before (whole file in memory)", lambda: run([baseline, "apply", old, ens, out_base], out_base)))
log("applying, %d runs" % runs)
rows = measure(cases)
assert same(out_tool, new) and same(out_bs, new), "patched output differs"
if baseline:
    assert same(out_base, new)
table("Apply of a patch to a %d MiB data file (3 bytes changed, 4 KiB inserted), median of %d" % (apply_mib, runs),
      rows, "bspatch")
print("\nPatch sizes: tl3-release %d bytes, bsdiff format %d bytes. `tl3-release patch` took %.1f s and "
      "%.0f MiB peak. The old file is %d MiB; its mapped pages count in the peak of the apply." %
      (os.path.getsize(ens), os.path.getsize(bsd), make_time, make_kib / 1024, apply_mib))
PY
