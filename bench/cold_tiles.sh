#!/usr/bin/env bash
# Cold low-zoom tiles under a crowd, on the optimised build (build/, as scripts/demo makes it):
# 400 client addresses ask once each, all at the same moment, for one of four plots tiles at
# z8-z11 at the layer's centre that are not cached (wrk, one request a connection,
# bench/cold_tiles.lua; wrk runs BENCH_SECONDS, default 30, however soon the answers came).
# Meanwhile another client asks for a cached z16 tile 50 times a second for 5 s (its p99) and
# once for a cold z15 tile (its wait). Counts the tile statements the server ran
# for the four tiles (zoom bands z7-10 and z11-14 of its /metrics, every worker together).
# Goal: at most 8 statements (one build per tile, at most one per worker when the build lock
# is down), the cached tile under 50 ms.
# Usage: bench/cold_tiles.sh [database] [redis-db]
#   database  default kavara_bench: created and seeded with 1,000,000 plots when missing
#   redis-db  default 9, a Redis database of the benchmark's own
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/server_ready.sh
db=${1:-kavara_bench}
redis_db=${2:-9}
. bench/bench_env.sh

bench/prepare_database.sh "$db"

port=18767
# Every connection comes from 127.0.0.1: its cap must not refuse the crowd.
KAVARA_PORT=$port KAVARA_LOG_LEVEL=warning KAVARA_MAX_CONNECTIONS_PER_CLIENT=1000 \
  build/bin/kavara-server >"$work/server.log" 2>&1 &
pids+=($!)
wait_until_serving "http://127.0.0.1:$port"
source bench/plots_centre.sh

redis() { redis-cli -p "$REDIS_PORT" -n "$redis_db" "$@"; }
# Deletes every key the cache may hold for a z/x/y tile, and its build lock.
uncache() { redis del "mvt_v8:plots:$1" "mvt_v8:gz:plots:$1" "mvt_v8_lock:plots:$1" >/dev/null; }
statements() {
  curl -s "http://127.0.0.1:$port/metrics" |
    awk '/^kavara_tile_statement_duration_seconds_count/ && /zoom_band="z(7-10|11-14)"/ { n += $NF }
         END { print n + 0 }'
}

cold=()
for z in 8 9 10 11; do
  read -r x y <<<"$(tile_at "$z")"
  uncache "$z:$x:$y"
  cold+=("/gis/plots/$z/$x/$y.pbf")
done
read -r x y <<<"$(tile_at 16)"
cached="/gis/plots/16/$x/$y.pbf"
curl -s -o /dev/null -H "X-Forwarded-For: 10.81.0.1" "http://127.0.0.1:$port$cached"
echo "$cached" >"$work/cached_path"
read -r x y <<<"$(tile_at 15)"
other_cold="/gis/plots/15/$x/$y.pbf"
uncache "15:$x:$y"

before=$(statements)
WRK_DELAY_MS=20 wrk -t1 -c1 -d5s -s bench/tile_random.lua "http://127.0.0.1:$port" \
  "$work/cached_path" >"$work/cached.out" &
cached_wrk=$!
pids+=($cached_wrk)
sleep 0.5
WRK_REQUESTS=400 wrk -t1 -c400 -d"${BENCH_SECONDS:-30}s" --timeout 30s -s bench/cold_tiles.lua \
  "http://127.0.0.1:$port" "${cold[@]}" >"$work/crowd.out" &
crowd=$!
sleep 0.5
other_ms=$(curl -s -o /dev/null -w '%{time_total}' -H "X-Forwarded-For: 10.81.0.2" \
  "http://127.0.0.1:$port$other_cold" | awk '{ printf "%.0f", $1 * 1000 }')
wait "$crowd" "$cached_wrk"
after=$(statements)

crowd_result=$(grep '^RESULT' "$work/crowd.out" || true)
cached_result=$(grep '^RESULT' "$work/cached.out" || true)
if [ -z "$crowd_result" ] || [ -z "$cached_result" ]; then
  echo "wrk gave no result: see $work" >&2
  cat "$work/crowd.out" "$work/cached.out" "$work/server.log" >&2
  exit 1
fi
echo "cold tiles: 400 client addresses at once on 4 cold plots tiles z8-z11:" \
  "$(sed -E 's/RESULT answers=([^ ]+) median_ms=([0-9]+) max_ms=([0-9]+) errors=([0-9]+)/answers \1, median \2 ms, worst \3 ms, errors \4/' <<<"$crowd_result");" \
  "$((after - before)) statements for them (goal at most 8)"
echo "meanwhile: a cached z16 tile at 50 req/s" \
  "$(sed -E 's/RESULT rps=([0-9]+) p99_ms=([0-9.]+) errors=([0-9]+)/p99 \2 ms (non-2xx\/errors \3)/' <<<"$cached_result")" \
  "(goal under 50 ms); a cold z15 tile of another client ${other_ms} ms"
