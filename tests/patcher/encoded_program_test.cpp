/*
 * Exercises EncodedProgram from building its op list, through assembly into bytes, and through
 * serialisation into numbered streams and back. Tests append copies, references, origins and
 * relocation-table ops, and set entries of the rel32 and abs32 address tables. They then do one of
 * two things. Some inspect the accessor arrays or run AssembleProgram and read the little-endian
 * output with u32At and u16At. Others run SerializeEncodedProgram, WriteStreamSet::Serialize,
 * ReadStreamSet::Parse and DeserializeEncodedProgram in that order. Origins move the running RVA
 * used by references and relocation entries without producing output bytes.
 */
#include "patcher/encoded_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace patcher;
using Bytes = std::vector<uint8_t>;
using U32s = std::vector<uint32_t>;

namespace {

// Copies into a std::vector so EXPECT_EQ can compare against a literal list and print both sides
// on a mismatch.
template <typename T> std::vector<T> toVector(const GrowableArray<T> &a)
{
    return std::vector<T>(a.begin(), a.end());
}

// Returns whatever the stream holds even when the status differs from the expected one, so a
// failing test still shows the produced bytes.
Bytes assembled(const EncodedProgram &program, PatchStatus expected = C_OK)
{
    WriteStream out;
    EXPECT_EQ(AssembleProgram(program, &out), expected);
    return Bytes(out.Buffer(), out.Buffer() + out.Length());
}

uint32_t u32At(const Bytes &b, size_t at)
{
    // Reads a little-endian 32-bit value. The top byte is widened to uint32_t first, so a byte of
    // 0x80 or more shifted by 24 does not pass through signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t(b[at + 3]) << 24);
}

uint16_t u16At(const Bytes &b, size_t at)
{
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Serialises into a fresh ten-stream set and returns the combined blob.
Bytes serialized(const EncodedProgram &program)
{
    WriteStreamSet set;
    EXPECT_EQ(SerializeEncodedProgram(program, &set), C_OK);
    WriteStream blob;
    // Combines the streams into one blob, the form that ReadStreamSet::Parse accepts.
    EXPECT_TRUE(set.Serialize(&blob));
    return Bytes(blob.Buffer(), blob.Buffer() + blob.Length());
}

} // namespace

TEST(EncodedProgram, CopyRunsAreFolded)
{
    const uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55};
    EncodedProgram p;
    ASSERT_TRUE(p.AppendOrigin(0x1000));
    // A single-byte copy is recorded as OP_COPY_ONE with no entry in copy_counts.
    ASSERT_TRUE(p.AppendCopy(1, bytes));
    EXPECT_EQ(toVector(p.ops()), (U32s{OP_ORIGIN, OP_COPY_ONE}));
    EXPECT_TRUE(p.copy_counts().empty());
    // A copy right after a copy run joins it: the OP_COPY_ONE becomes OP_COPY and copy_counts
    // gains 1 + 1 + 1 = 3.
    ASSERT_TRUE(p.AppendCopy(1, bytes + 1));
    ASSERT_TRUE(p.AppendCopy(1, bytes + 2));
    EXPECT_EQ(toVector(p.ops()), (U32s{OP_ORIGIN, OP_COPY}));
    EXPECT_EQ(toVector(p.copy_counts()), (U32s{3}));
    // Two more bytes extend the same run, so the count goes from 3 to 5 instead of a new op being
    // added.
    ASSERT_TRUE(p.AppendCopy(2, bytes + 3));
    EXPECT_EQ(toVector(p.copy_counts()), (U32s{5}));

    ASSERT_TRUE(p.AppendRel32(0));
    // Any other op ends the run, so this copy starts a new OP_COPY with count 2. The later
    // one-byte copy after the abs32 is OP_COPY_ONE again.
    ASSERT_TRUE(p.AppendCopy(2, bytes));
    ASSERT_TRUE(p.AppendAbs32(0));
    ASSERT_TRUE(p.AppendCopy(1, bytes + 4));
    EXPECT_EQ(toVector(p.ops()), (U32s{OP_ORIGIN, OP_COPY, OP_REL32, OP_COPY, OP_ABS32, OP_COPY_ONE}));
    EXPECT_EQ(toVector(p.copy_counts()), (U32s{5, 2}));
    // copy_bytes keeps every copied byte in append order, 5 + 2 + 1 = 8, whatever their grouping
    // into ops.
    EXPECT_EQ(toVector(p.copy_bytes()), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x11, 0x22, 0x55}));
}

TEST(EncodedProgram, RelocationTableOpsByType)
{
    EncodedProgram p;
    ASSERT_TRUE(p.AppendPeRelocTable(EXE_WIN_32_X86));
    ASSERT_TRUE(p.AppendPeRelocTable(EXE_WIN_32_X64));
    ASSERT_TRUE(p.AppendElfRelocTable());
    ASSERT_TRUE(p.AppendElfArmRelocTable());
    // The ARM op value goes into ops unchanged, while its address index 7 lands in rel32_indexes
    // instead of ops.
    ASSERT_TRUE(p.AppendArmRel32(0x30EB, 7));
    EXPECT_EQ(toVector(p.ops()),
              (U32s{OP_PE_RELOCS, OP_PE64_RELOCS, OP_ELF_RELOCS, OP_ELF_ARM_RELOCS, 0x30EB}));
    EXPECT_EQ(toVector(p.rel32_indexes()), (U32s{7}));
}

TEST(EncodedProgram, AddressTablesFillMarkersFromTheSlotBefore)
{
    EncodedProgram p;
    ASSERT_TRUE(p.SetRel32Address(0, 5));
    // Setting index 2 grows the table past the unset index 1, which holds kUnassignedAddress until
    // the tables are finished.
    ASSERT_TRUE(p.SetRel32Address(2, 9));
    ASSERT_TRUE(p.SetRel32Address(3, kUnassignedAddress));
    EXPECT_EQ(toVector(p.rel32_addresses()), (U32s{5, kUnassignedAddress, 9, kUnassignedAddress}));
    ASSERT_TRUE(p.SetAbs32Address(2, 0x40));
    ASSERT_TRUE(p.SetAbs32Address(1, 0x30));
    // Each unassigned slot takes the value of the slot before it: index 1 copies 5 and index 3
    // copies 9.
    p.FinishAddressTables();
    EXPECT_EQ(toVector(p.rel32_addresses()), (U32s{5, 5, 9, 9}));
    // abs32 index 0 was never set and has no slot before it; it ends as 0.
    EXPECT_EQ(toVector(p.abs32_addresses()), (U32s{0, 0x30, 0x40}));
}

TEST(EncodedProgram, AssemblesCopiesReferencesAndOrigins)
{
    const uint8_t code[] = {0x90, 0xE8, 0xC3};
    // Image base 0x400000 is added to abs32 targets; the rel32 values are relative and do not use
    // it.
    EncodedProgram p(0x400000);
    ASSERT_TRUE(p.SetRel32Address(0, 0x0FF0));
    ASSERT_TRUE(p.SetRel32Address(1, 0x2000));
    ASSERT_TRUE(p.SetAbs32Address(0, 0x3004));
    ASSERT_TRUE(p.AppendOrigin(0x1000));
    ASSERT_TRUE(p.AppendRel32(0)); // at 0x1000, to 0x0FF0
    ASSERT_TRUE(p.AppendCopy(2, code));
    ASSERT_TRUE(p.AppendRel32(1)); // at 0x1006, to 0x2000
    ASSERT_TRUE(p.AppendAbs32(0));
    ASSERT_TRUE(p.AppendOrigin(0x5000)); // origins move the RVA, not the output
    ASSERT_TRUE(p.AppendRel32(1));
    ASSERT_TRUE(p.AppendCopy(1, code + 2));
    const Bytes out = assembled(p);
    // Four references of 4 bytes each plus three copied bytes; the two origins add nothing to the
    // output.
    ASSERT_EQ(out.size(), 4u + 2 + 4 + 4 + 4 + 1);
    // A rel32 stores the target minus the RVA just after its 4 bytes: 0x0FF0 - 0x1004 = -0x14,
    // which is 0xFFFFFFEC.
    EXPECT_EQ(u32At(out, 0), 0xFFFFFFECu);
    EXPECT_EQ(out[4], 0x90);
    EXPECT_EQ(out[5], 0xE8);
    // The two copied bytes moved the RVA to 0x1006, so this reference ends at 0x100A.
    EXPECT_EQ(u32At(out, 6), 0x2000u - 0x100Au);
    // An abs32 stores the image base plus the target: 0x400000 + 0x3004.
    EXPECT_EQ(u32At(out, 10), 0x403004u);
    // After the origin the RVA restarts at 0x5000, though the output carries on at offset 14.
    EXPECT_EQ(u32At(out, 14), 0x2000u - 0x5004u);
    EXPECT_EQ(out[18], 0xC3);

    // Only the low 32 bits of a 64-bit image base take part.
    EncodedProgram wide(0x140000000ull);
    ASSERT_TRUE(wide.SetAbs32Address(0, 0x10));
    ASSERT_TRUE(wide.AppendAbs32(0));
    // 0x140000000 truncates to 0x40000000, plus the target 0x10.
    EXPECT_EQ(u32At(assembled(wide), 0), 0x40000010u);
}

TEST(EncodedProgram, PeRelocationBlocksPerPage)
{
    const uint8_t pad[0x20] = {};
    EncodedProgram p(0x10000000);
    ASSERT_TRUE(p.SetAbs32Address(0, 0x100));
    ASSERT_TRUE(p.AppendOrigin(0x1000));
    // Three references in page 0x1000 (emitted out of order) and two in page 0x3000.
    ASSERT_TRUE(p.AppendOrigin(0x1010));
    ASSERT_TRUE(p.AppendAbs32(0));
    ASSERT_TRUE(p.AppendOrigin(0x1004));
    ASSERT_TRUE(p.AppendAbs32(0));
    ASSERT_TRUE(p.AppendCopy(0x20, pad));
    ASSERT_TRUE(p.AppendAbs32(0)); // at 0x1028
    // The table lands at this point in the output but covers abs32 references from the whole
    // program, including the two emitted after it.
    ASSERT_TRUE(p.AppendPeRelocTable(EXE_WIN_32_X86));
    ASSERT_TRUE(p.AppendCopy(3, pad));
    ASSERT_TRUE(p.AppendOrigin(0x3FF8));
    ASSERT_TRUE(p.AppendAbs32(0));
    ASSERT_TRUE(p.AppendOrigin(0x3000));
    ASSERT_TRUE(p.AppendAbs32(0));
    const Bytes out = assembled(p);
    // Code before the table: 4 + 4 + 0x20 + 4 bytes; then the table; then 3 + 4 + 4 bytes.
    const size_t table = 4 + 4 + 0x20 + 4;
    EXPECT_EQ(u32At(out, table), 0x1000u);
    // The block size counts the 8-byte header and all entries: 8 + 3 × 2 = 14, rounded up to 16 by
    // one zero entry so it is a multiple of 4.
    EXPECT_EQ(u32At(out, table + 4), 16u);
    // Each entry holds type 3 in its top four bits over the offset within the page. Entries are
    // sorted by offset (0x004, 0x010, 0x028), not kept in emission order.
    EXPECT_EQ(u16At(out, table + 8), 0x3004);
    EXPECT_EQ(u16At(out, table + 10), 0x3010);
    EXPECT_EQ(u16At(out, table + 12), 0x3028);
    EXPECT_EQ(u16At(out, table + 14), 0x0000);
    EXPECT_EQ(u32At(out, table + 16), 0x3000u);
    EXPECT_EQ(u32At(out, table + 20), 12u);
    EXPECT_EQ(u16At(out, table + 24), 0x3000);
    // 0x3FF8 and 0x3000 share page 0x3000, so the size is 8 + 2 × 2 = 12 with no padding, and
    // these entries are sorted too.
    EXPECT_EQ(u16At(out, table + 26), 0x3FF8);
    ASSERT_EQ(out.size(), table + 28 + 3 + 8);
    // The first abs32 after the table: 0x10000000 + 0x100.
    EXPECT_EQ(u32At(out, table + 28 + 3), 0x10000100u);

    EncodedProgram p64;
    ASSERT_TRUE(p64.SetAbs32Address(0, 0));
    ASSERT_TRUE(p64.AppendPeRelocTable(EXE_WIN_32_X64));
    ASSERT_TRUE(p64.AppendOrigin(0x2468));
    ASSERT_TRUE(p64.AppendAbs32(0));
    const Bytes out64 = assembled(p64);
    ASSERT_EQ(out64.size(), 12u + 4);
    EXPECT_EQ(u32At(out64, 4), 12u);
    // The x64 op writes type 0xA entries: page 0x2000 with offset 0x468 gives 0xA468.
    EXPECT_EQ(u16At(out64, 8), 0xA468);
}

TEST(EncodedProgram, ElfRelocationEntries)
{
    for (bool arm : {false, true}) {
        // Image base 0 makes each abs32 value equal its target.
        EncodedProgram p(0);
        ASSERT_TRUE(p.SetAbs32Address(0, 0x8000));
        ASSERT_TRUE(arm ? p.AppendElfArmRelocTable() : p.AppendElfRelocTable());
        ASSERT_TRUE(p.AppendOrigin(0x200));
        ASSERT_TRUE(p.AppendAbs32(0));
        ASSERT_TRUE(p.AppendOrigin(0x100));
        ASSERT_TRUE(p.AppendAbs32(0));
        const Bytes out = assembled(p);
        // Two 8-byte entries, one per abs32, then the two 4-byte references.
        ASSERT_EQ(out.size(), 16u + 8);
        // Entries are ordered by RVA, so 0x100 comes first though it was emitted second. Each
        // entry is the RVA followed by a type word.
        EXPECT_EQ(u32At(out, 0), 0x100u);
        // The type is 8 for the plain op and 23 for the ARM op, the ELF relative relocation types
        // for x86 and ARM.
        EXPECT_EQ(u32At(out, 4), arm ? 23u : 8u);
        EXPECT_EQ(u32At(out, 8), 0x200u);
        EXPECT_EQ(u32At(out, 16), 0x8000u);
    }
}

TEST(EncodedProgram, BothTableKindsComeInTheirOrder)
{
    // PE blocks first, then the bytes after the first table op, then the ELF entries.
    const uint8_t tail[2] = {0xEE, 0xFF};
    EncodedProgram p(0);
    ASSERT_TRUE(p.SetAbs32Address(0, 0x40));
    ASSERT_TRUE(p.AppendOrigin(0x1008));
    ASSERT_TRUE(p.AppendAbs32(0));
    ASSERT_TRUE(p.AppendPeRelocTable(EXE_WIN_32_X86));
    ASSERT_TRUE(p.AppendCopy(2, tail));
    ASSERT_TRUE(p.AppendElfRelocTable());
    const Bytes out = assembled(p);
    // One abs32, a one-entry 12-byte PE block including padding, two copied bytes and one ELF
    // entry.
    ASSERT_EQ(out.size(), 4u + 12 + 2 + 8);
    EXPECT_EQ(u32At(out, 0), 0x40u);
    EXPECT_EQ(u32At(out, 4), 0x1000u); // PE block: page, size 12, entry, padding
    EXPECT_EQ(u32At(out, 8), 12u);
    EXPECT_EQ(u16At(out, 12), 0x3008);
    EXPECT_EQ(u16At(out, 14), 0);
    EXPECT_EQ(out[16], 0xEE);
    EXPECT_EQ(out[17], 0xFF);
    EXPECT_EQ(u32At(out, 18), 0x1008u); // ELF entry: rva, type 8
    EXPECT_EQ(u32At(out, 22), 8u);
}

TEST(EncodedProgram, ArmBranchesAreRebuilt)
{
    // Hand-encoded instructions and the compressed ops that stand for them.
    const struct {
        const char *what;
        uint32_t op;
        uint32_t at;
        uint32_t target;
        Bytes bytes;
    } cases[] = {
        {"Thumb BEQ +10", 0x10D0, 0x100, 0x10E, {0x05, 0xD0}},
        {"Thumb BEQ back", 0x10D0, 0x100, 0x0FC, {0xFC, 0xD0}},
        {"Thumb B +0x20", 0x201C, 0x100, 0x120, {0x0E, 0xE0}},
        {"ARM BL", 0x30EB, 0x1000, 0x2000, {0xFE, 0x03, 0x00, 0xEB}},
        {"ARM B back", 0x30EA, 0x1000, 0x0FF8, {0xFC, 0xFF, 0xFF, 0xEA}},
        {"Thumb-2 BL", 0x44F7, 0x8000, 0x9000, {0x00, 0xF0, 0xFE, 0xFF}},
        {"Thumb-2 BL back", 0x44F7, 0x8000, 0x7000, {0xFE, 0xF7, 0xFE, 0xFF}},
        {"Thumb-2 BNE.W", 0x5001, 0x8000, 0x8100, {0x40, 0xF0, 0x7E, 0x80}},
    };
    // The ARM op reads rel32 index 0 at the origin and is rebuilt into instruction bytes. For
    // example, ARM BL at 0x1000 to 0x2000 puts (0x2000 - 0x1008) / 4 = 0x3FE in its low 24 bits,
    // giving FE 03 00 EB.
    for (const auto &c : cases) {
        EncodedProgram p;
        ASSERT_TRUE(p.SetRel32Address(0, c.target));
        ASSERT_TRUE(p.AppendOrigin(c.at));
        ASSERT_TRUE(p.AppendArmRel32(c.op, 0));
        ASSERT_TRUE(p.AppendRel32(0)); // the RVA advanced by the instruction's size
        const Bytes out = assembled(p);
        ASSERT_EQ(out.size(), c.bytes.size() + 4) << c.what;
        EXPECT_EQ(Bytes(out.begin(), out.begin() + c.bytes.size()), c.bytes) << c.what;
        // The trailing rel32 ends 4 bytes after the instruction, so its value proves the ARM op
        // moved the RVA by the instruction's 2 or 4 bytes.
        EXPECT_EQ(u32At(out, c.bytes.size()), c.target - (c.at + uint32_t(c.bytes.size()) + 4)) << c.what;
    }
}

TEST(EncodedProgram, AssemblyFailures)
{
    struct Case {
        const char *what;
        void (*build)(EncodedProgram *);
    };
    // Each builder leaves a program that assembly must reject. The builders ignore the Append
    // results, so only AssembleProgram's status is checked.
    const Case cases[] = {
        {"two PE relocation ops",
         [](EncodedProgram *p) {
             p->AppendPeRelocTable(EXE_WIN_32_X86);
             p->AppendPeRelocTable(EXE_WIN_32_X64);
         }},
        {"two ELF relocation ops",
         [](EncodedProgram *p) {
             p->AppendElfRelocTable();
             p->AppendElfArmRelocTable();
         }},
        {"rel32 index past the table",
         [](EncodedProgram *p) {
             p->SetRel32Address(0, 1);
             p->AppendRel32(1);
         }},
        {"abs32 index past the table", [](EncodedProgram *p) { p->AppendAbs32(0); }},
        {"ARM op without an address", [](EncodedProgram *p) { p->AppendArmRel32(0x3000, 0); }},
        {"unknown op", [](EncodedProgram *p) { p->AppendArmRel32(0x6000, 0); }},
        {"op between the table ops and ARM ops",
         [](EncodedProgram *p) {
             p->SetRel32Address(0, 1);
             p->AppendArmRel32(9, 0);
         }},
    };
    for (const Case &c : cases) {
        EncodedProgram p;
        c.build(&p);
        WriteStream out;
        EXPECT_EQ(AssembleProgram(p, &out), C_ASSEMBLY_FAILED) << c.what;
    }
    // Leftover origins are allowed.
    EncodedProgram origins;
    ASSERT_TRUE(origins.AppendOrigin(1));
    // An origin at the end moves the RVA but writes nothing, so assembly succeeds with empty
    // output.
    EXPECT_EQ(assembled(origins).size(), 0u);
}

TEST(EncodedProgram, LeftoverCopyCountOrByteFailsAssembly)
{
    const uint8_t code[] = {1, 2};
    EncodedProgram p;
    ASSERT_TRUE(p.AppendCopy(2, code));
    // Each pass serialises, corrupts at most one stream, reads it back and assembles. Spoil 2
    // leaves the streams alone and serves as the control.
    for (int spoil = 0; spoil < 3; ++spoil) {
        WriteStreamSet set;
        ASSERT_EQ(SerializeEncodedProgram(p, &set), C_OK);
        if (spoil == 0) { // one copy count more than the ops use
            // Stream 7 carries the copy counts: it is rewritten to a count of 2 with two values,
            // while the ops use only one OP_COPY.
            set.stream(7)->Clear();
            set.stream(7)->WriteVarint(2);
            set.stream(7)->WriteVarint(2);
            set.stream(7)->WriteVarint(2);
        } else if (spoil == 1) { // one copy byte more
            // Stream 2 carries the copy bytes behind a length; three bytes are stored where the
            // single copy reads only two.
            set.stream(2)->Clear();
            set.stream(2)->WriteVarint(3);
            set.stream(2)->WriteBytes("\1\2\3", 3);
        }
        WriteStream blob;
        ASSERT_TRUE(set.Serialize(&blob));
        ReadStreamSet in;
        ASSERT_TRUE(in.Parse(blob.Buffer(), blob.Length()));
        EncodedProgram back;
        // Deserialisation accepts the surplus; only assembly, which must consume every count and
        // byte, rejects it.
        ASSERT_EQ(DeserializeEncodedProgram(&in, &back), C_OK);
        WriteStream out;
        EXPECT_EQ(AssembleProgram(back, &out), spoil == 2 ? C_OK : C_ASSEMBLY_FAILED) << spoil;
    }
}

TEST(EncodedProgram, SerializedStreamsAndRoundTrip)
{
    const uint8_t code[] = {0xAA, 0xBB, 0xCC};
    // The high 32 bits of this image base are dropped by the round trip, as image_base() below
    // shows.
    EncodedProgram p(0x1234567800401000ull);
    ASSERT_TRUE(p.SetAbs32Address(0, 0x2000));
    ASSERT_TRUE(p.SetAbs32Address(1, 0x1000)); // deltas wrap modulo 2^32
    ASSERT_TRUE(p.SetRel32Address(0, 0x300));
    ASSERT_TRUE(p.SetRel32Address(1, 0x380));
    ASSERT_TRUE(p.AppendOrigin(0x1000));
    ASSERT_TRUE(p.AppendCopy(3, code));
    ASSERT_TRUE(p.AppendAbs32(1));
    ASSERT_TRUE(p.AppendRel32(1));
    ASSERT_TRUE(p.AppendCopy(1, code));
    ASSERT_TRUE(p.AppendElfRelocTable());

    WriteStreamSet set;
    ASSERT_EQ(SerializeEncodedProgram(p, &set), C_OK);
    auto bytesOf = [&](size_t i) {
        const WriteStream *s = set.stream(i);
        return Bytes(s->Buffer(), s->Buffer() + s->Length());
    };
    EXPECT_EQ(bytesOf(0), (Bytes{0x80, 0xA0, 0x80, 0x02, 0x01, 0x80, 0x20}));
    // Ops are stored as a count, 6, followed by one varint each; every op here fits in one byte.
    EXPECT_EQ(bytesOf(1), (Bytes{6, OP_ORIGIN, OP_COPY, OP_ABS32, OP_REL32, OP_COPY_ONE, OP_ELF_RELOCS}));
    // Copy bytes are a length of 4 followed by the three-byte and one-byte copies in order.
    EXPECT_EQ(bytesOf(2), (Bytes{4, 0xAA, 0xBB, 0xCC, 0xAA}));
    EXPECT_EQ(bytesOf(3), (Bytes{1, 1}));
    EXPECT_EQ(bytesOf(4), (Bytes{1, 1}));
    // Abs32 addresses are a count of 2 followed by deltas from the previous address. 0x1000 -
    // 0x2000 wraps to 0xFFFFF000, hence the five-byte varint.
    EXPECT_EQ(bytesOf(5), (Bytes{2, 0x80, 0x40, 0x80, 0xE0, 0xFF, 0xFF, 0x0F}));
    // Rel32 addresses use the same delta form: 0x300, then 0x380 - 0x300 = 0x80.
    EXPECT_EQ(bytesOf(6), (Bytes{2, 0x80, 0x06, 0x80, 0x01}));
    // Copy counts hold one run, the count 3; the one-byte copy is OP_COPY_ONE and adds no count.
    EXPECT_EQ(bytesOf(7), (Bytes{1, 3}));
    EXPECT_EQ(bytesOf(8), Bytes{});

    const Bytes blob = serialized(p);
    ReadStreamSet in;
    ASSERT_TRUE(in.Parse(blob.data(), blob.size()));
    EncodedProgram back;
    ASSERT_EQ(DeserializeEncodedProgram(&in, &back), C_OK);
    EXPECT_EQ(back.image_base(), 0x00401000u);
    EXPECT_EQ(toVector(back.abs32_addresses()), toVector(p.abs32_addresses()));
    EXPECT_EQ(toVector(back.rel32_addresses()), toVector(p.rel32_addresses()));
    EXPECT_EQ(toVector(back.ops()), toVector(p.ops()));
    EXPECT_EQ(toVector(back.copy_bytes()), toVector(p.copy_bytes()));
    // Equal assembly shows that the copy counts and the remaining image base were also restored.
    EXPECT_EQ(assembled(back), assembled(p));
}

TEST(EncodedProgram, DeserializeRejectsInvalidStreams)
{
    const uint8_t code[] = {1, 2, 3};
    EncodedProgram p(0x400000);
    ASSERT_TRUE(p.SetRel32Address(0, 0x10));
    ASSERT_TRUE(p.AppendCopy(3, code));
    ASSERT_TRUE(p.AppendRel32(0));

    // Builds the ten streams, lets `spoil` change one, and tries to read the result back.
    auto attempt = [&](void (*spoil)(WriteStreamSet *)) {
        WriteStreamSet set;
        EXPECT_EQ(SerializeEncodedProgram(p, &set), C_OK);
        spoil(&set);
        WriteStream blob;
        EXPECT_TRUE(set.Serialize(&blob));
        ReadStreamSet in;
        EXPECT_TRUE(in.Parse(blob.Buffer(), blob.Length()));
        EncodedProgram out;
        const PatchStatus status = DeserializeEncodedProgram(&in, &out);
        if (status != C_OK) {
            // A failed read must leave no partial ops, copy bytes or rel32 addresses in the output
            // program.
            EXPECT_TRUE(out.ops().empty() && out.copy_bytes().empty() && out.rel32_addresses().empty());
        }
        return status;
    };
    EXPECT_EQ(attempt([](WriteStreamSet *) {}), C_OK);
    // A byte after the data of stream 4 or stream 8 is surplus and makes the read fail.
    EXPECT_EQ(attempt([](WriteStreamSet *s) { s->stream(4)->WriteByte(0); }), C_DESERIALIZATION_FAILED);
    EXPECT_EQ(attempt([](WriteStreamSet *s) { s->stream(8)->WriteByte(0); }), C_DESERIALIZATION_FAILED);
    EXPECT_EQ(attempt([](WriteStreamSet *s) { s->stream(9)->WriteByte(0); }),
              C_OK); // stream 9 is not checked
    // Seven streams are refused, while eight are accepted.
    EXPECT_EQ(attempt([](WriteStreamSet *s) { s->SetCount(7); }), C_DESERIALIZATION_FAILED);
    EXPECT_EQ(attempt([](WriteStreamSet *s) { s->SetCount(8); }), C_OK);
    // A count far beyond the bytes present is refused before any memory is reserved.
    EXPECT_EQ(attempt([](WriteStreamSet *s) {
                  s->stream(1)->Clear();
                  s->stream(1)->WriteVarint(0xFFFFFFFF);
              }),
              C_DESERIALIZATION_FAILED);
    EXPECT_EQ(attempt([](WriteStreamSet *s) {
                  s->stream(2)->Clear();
                  s->stream(2)->WriteVarint(4);
                  // A copy-byte length of 4 with only 3 bytes behind it is a short read.
                  s->stream(2)->WriteBytes("abc", 3);
              }),
              C_DESERIALIZATION_FAILED);
    // An empty stream 6 lacks even the rel32 count, so the read fails.
    EXPECT_EQ(attempt([](WriteStreamSet *s) { s->stream(6)->Clear(); }), C_DESERIALIZATION_FAILED);
}
