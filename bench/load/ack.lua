-- POST /api/v1/ack of identifiers produced beforehand, each once, in the
-- order they were produced (the head of the queue first). BENCH_IDS names
-- the file of identifiers, one a line; thread k of n takes the k-th slice.
-- When a slice is used up the thread sends health probes instead and counts
-- each as a bad answer: bench/load/run produces enough identifiers for the
-- whole run, and a non-200 count shows when it did not.
dofile((os.getenv("BENCH_LUA_DIR") or ".") .. "/common.lua")

bad = 0
cycles = 0
local ids = {}
local next_id = 1

function init(args)
  local all = {}
  for line in io.lines(os.getenv("BENCH_IDS")) do
    if line ~= "" then all[#all + 1] = line end
  end
  local n = tonumber(os.getenv("BENCH_THREADS") or "1")
  local per = math.floor(#all / n)
  local first = thread_no * per + 1
  for i = first, first + per - 1 do ids[#ids + 1] = all[i] end
end

function request()
  if next_id > #ids then
    bad = bad + 1
    return bench.idle_request()
  end
  local id = ids[next_id]
  next_id = next_id + 1
  return bench.post("/api/v1/ack",
                    string.format('{"queue":"%s","message_id":"%s"}', bench.queue, id))
end
