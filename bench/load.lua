-- wrk script for bench/load.sh. Without a query file it requests one path;
-- with one (WRK_QUERIES: path, one target per line) each thread takes its own
-- share of the targets and uses each once, since the server refuses a
-- repeated salt. Prints one machine-readable line at the end.
local targets = nil
local next_target = 1
local counter = 1
local threads = {}

function setup(thread)
  thread:set("id", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

function init(args)
  local file = os.getenv("WRK_QUERIES")
  local nthreads = tonumber(os.getenv("WRK_THREADS") or "1")
  non_ok = 0
  if file then
    targets = {}
    local i = 0
    for line in io.lines(file) do
      if i % nthreads == id - 1 then table.insert(targets, line) end
      i = i + 1
    end
  end
end

function request()
  if targets then
    local t = targets[next_target]
    next_target = next_target + 1
    if t == nil then t = "/exhausted" end
    return wrk.format("GET", t)
  end
  return wrk.format("GET")
end

function response(status, headers, body)
  if status ~= 200 then non_ok = non_ok + 1 end
end

function done(summary, latency, requests)
  local bad = 0
  for _, thread in ipairs(threads) do bad = bad + thread:get("non_ok") end
  local e = summary.errors
  io.write(string.format("RESULT requests=%d seconds=%.3f p50_ms=%.2f p99_ms=%.2f errors=%d\n",
    summary.requests, summary.duration / 1e6, latency:percentile(50) / 1000, latency:percentile(99) / 1000,
    bad + e.connect + e.read + e.write + e.timeout))
end
