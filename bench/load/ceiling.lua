-- The HTTP ceiling: the produce request, byte for byte, sent to nginx, which
-- answers it with a fixed JSON body from memory.
dofile((os.getenv("BENCH_LUA_DIR") or ".") .. "/common.lua")

bad = 0
cycles = 0
local produce = nil

function request()
  if produce == nil then
    produce = bench.post("/api/v1/produce", bench.produce_body(bench.queue, nil))
  end
  return produce
end
