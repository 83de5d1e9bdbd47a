-- Shared by the load scripts: settings from the environment, the request
-- helpers and the one summary line that bench/load/run reads.
--
-- Environment: PARVOX_TOKEN (access token), BENCH_QUEUE (queue name, or the
-- stem of one queue per connection), BENCH_LIMIT (stop after this many
-- requests of the measured kind; 0 or unset: run for the whole duration).

bench = {}
bench.token = os.getenv("PARVOX_TOKEN") or ""
bench.queue = os.getenv("BENCH_QUEUE") or "bench"
bench.limit = tonumber(os.getenv("BENCH_LIMIT") or "0") or 0
-- 100 bytes of content, the message size every figure is given for.
bench.content = string.rep("m", 100)

bench.headers = {
  ["Content-Type"] = "application/json",
  ["Authorization"] = "Bearer " .. bench.token,
}

function bench.post(path, body)
  return wrk.format("POST", path, bench.headers, body)
end

function bench.get(path)
  return wrk.format("GET", path, bench.headers, nil)
end

function bench.produce_body(queue, producer)
  if producer ~= nil and producer ~= "" then
    return string.format('{"queue":"%s","message":"%s","producer":"%s"}', queue,
                         bench.content, producer)
  end
  return string.format('{"queue":"%s","message":"%s"}', queue, bench.content)
end

-- A harmless request sent once a bounded run has issued its count, while
-- the thread stops.
bench.idle = nil
function bench.idle_request()
  if bench.idle == nil then bench.idle = bench.get("/api/v1/auth/health") end
  return bench.idle
end

-- Threads in creation order; each learns its number (0-based) as `thread_no`.
local threads = {}
function setup(thread)
  thread:set("thread_no", #threads)
  table.insert(threads, thread)
end

-- Counters a script keeps in each thread, summed into the summary line.
local function sum(name)
  local total = 0
  for _, t in ipairs(threads) do total = total + (tonumber(t:get(name)) or 0) end
  return total
end

function done(summary, latency, requests)
  local seconds = summary.duration / 1e6
  local e = summary.errors
  io.write(string.format(
    "BENCH requests=%d seconds=%.3f rps=%.1f p50_us=%d p99_us=%d non2xx=%d " ..
    "socket_errors=%d bad=%d cycles=%d\n",
    summary.requests, seconds, summary.requests / seconds,
    latency:percentile(50), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout, sum("bad"), sum("cycles")))
end
