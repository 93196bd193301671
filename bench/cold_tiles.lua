-- wrk script: each connection sends one request, from a client address of its own
-- (X-Forwarded-For, believed from the loopback proxy), for one of the tile paths given as
-- arguments in turn, and then waits; the run ends once every connection has its answer
-- (WRK_REQUESTS, default 400: run it with as many connections). done() prints the answers by
-- status and the wait of the median and the slowest one.
local paths = {}
local counter = 0
answers = {}  -- global: done() reads it from each thread
local answered = 0
local expected = tonumber(os.getenv("WRK_REQUESTS") or "400")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  for i, p in ipairs(args) do paths[i] = p end
end

function request()
  counter = counter + 1
  local path = paths[(counter - 1) % #paths + 1]
  local client = string.format("10.%d.%d.%d", 200 + math.floor(counter / 65536) % 50,
                               math.floor(counter / 256) % 256, counter % 256)
  return wrk.format("GET", path, { ["X-Forwarded-For"] = client })
end

-- wrk asks before every request, each connection's first one too: the first WRK_REQUESTS go at
-- once, any later one would wait longer than the run lasts.
local delays = 0
function delay()
  delays = delays + 1
  if delays <= expected then return 0 end
  return 3600 * 1000
end

function response(status, headers, body)
  answers[status] = (answers[status] or 0) + 1
  answered = answered + 1
  if answered >= expected then wrk.thread:stop() end
end

function done(summary, latency, requests)
  local by_status = {}
  for _, thread in ipairs(threads) do
    for status, n in pairs(thread:get("answers")) do
      by_status[status] = (by_status[status] or 0) + n
    end
  end
  local parts = {}
  for status, n in pairs(by_status) do table.insert(parts, string.format("%d:%d", status, n)) end
  table.sort(parts)
  local errors = summary.errors.connect + summary.errors.read + summary.errors.write +
                 summary.errors.timeout
  io.write(string.format("RESULT answers=%s median_ms=%.0f max_ms=%.0f errors=%d\n",
                         table.concat(parts, ","), latency:percentile(50) / 1000,
                         latency.max / 1000, errors))
end
