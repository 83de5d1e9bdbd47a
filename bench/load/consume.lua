-- GET /api/v1/consume from one deep queue (BENCH_QUEUE), nothing
-- acknowledged. A message is handed out until its third delivery before the
-- one behind it, so a run of N consumes needs N/3 messages in the queue:
-- bench/load/run fills it with more than that, and a 404 (queue run dry)
-- shows as a non-2xx answer.
dofile((os.getenv("BENCH_LUA_DIR") or ".") .. "/common.lua")

bad = 0
cycles = 0
local consume = nil

function request()
  if consume == nil then consume = bench.get("/api/v1/consume?queue=" .. bench.queue) end
  return consume
end
