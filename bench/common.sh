# Helpers shared by the bench scripts (sourced).

# gen_tree DIR FILES TOTAL_MIB SEED: FILES files of random sizes and random content adding up to
# TOTAL_MIB MiB, spread over subdirectories; prints nothing.
gen_tree() {
    python3 - "$@" <<'PY'
import os, random, sys
root, files, total_mib, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rng = random.Random(seed)
weights = [rng.uniform(0.2, 1.8) for _ in range(files)]
total = total_mib * 1024 * 1024
sizes = [int(total * w / sum(weights)) for w in weights]
sizes[-1] += total - sum(sizes)
for i, size in enumerate(sizes):
    d = os.path.join(root, "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 22)
            f.write(rng.randbytes(n))
            left -= n
PY
}

# median of the numbers on stdin
median() {
    sort -g | awk '{a[NR]=$1} END {if (NR%2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'
}

now() { date +%s.%N; }

# start_nginx WORK WWW: serves WWW on a free loopback port from a config under WORK/nginx; sets
# NGINX_PORT and NGINX_PID (the caller stops it) and waits until it answers.
start_nginx() {
    local work=$1 www=$2
    NGINX_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
    mkdir -p "$work/nginx/logs"
    cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $www;
    }
}
CONF
    nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
    NGINX_PID=$!
    for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NGINX_PORT/" && break; sleep 0.1; done
}
