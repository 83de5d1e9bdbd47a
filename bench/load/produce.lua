-- POST /api/v1/produce of 100-byte messages into one queue (BENCH_QUEUE),
-- the same request on every connection. With BENCH_PRODUCER every message
-- names that producer. With BENCH_LIMIT wrk exits once that many
-- messages were produced (a few more, up to one per connection, may be in
-- flight then); with BENCH_IDS (a file name, one thread only) the
-- identifiers of the produced messages are written there in order of their
-- answers.
dofile((os.getenv("BENCH_LUA_DIR") or ".") .. "/common.lua")

local body = bench.produce_body(bench.queue, os.getenv("BENCH_PRODUCER"))
local produce = nil
local ids_path = os.getenv("BENCH_IDS")

bad = 0
cycles = 0
local answered = 0
local ids = {}

function request()
  if produce == nil then produce = bench.post("/api/v1/produce", body) end
  if bench.limit > 0 and answered >= bench.limit then return bench.idle_request() end
  return produce
end

local function finish()
  if ids_path ~= nil and ids_path ~= "" then
    local f = assert(io.open(ids_path, "w"))
    f:write(table.concat(ids, "\n"), "\n")
    f:close()
  end
  -- Stopping a thread does not end wrk before its duration: end the process.
  os.exit(0)
end

-- Only bounded runs look at the answers: an unbounded run measures the
-- plain request loop, as the HTTP ceiling does.
if bench.limit > 0 then
  function response(status, headers, body)
    local id = body:match('"message_id":"([^"]+)"')
    if id == nil then
      if status ~= 200 then bad = bad + 1 end
      return
    end
    answered = answered + 1
    if ids_path ~= nil then ids[#ids + 1] = id end
    if answered == bench.limit then finish() end
  end
end
