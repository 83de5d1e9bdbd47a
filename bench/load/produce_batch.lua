-- POST /api/v1/produce/batch of BENCH_BATCH (default 100) messages of 100
-- bytes each into one queue (BENCH_QUEUE), the same request on every
-- connection. The summary's requests per second times the batch size is the
-- messages per second.
dofile((os.getenv("BENCH_LUA_DIR") or ".") .. "/common.lua")

local size = tonumber(os.getenv("BENCH_BATCH") or "100") or 100
local parts = {}
for i = 1, size do parts[i] = '"' .. bench.content .. '"' end
local body = string.format('{"queue":"%s","messages":[%s]}', bench.queue, table.concat(parts, ","))
local produce = nil

bad = 0
cycles = 0

function request()
  if produce == nil then produce = bench.post("/api/v1/produce/batch", body) end
  return produce
end
