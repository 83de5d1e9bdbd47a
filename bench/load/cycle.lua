-- The whole road of a message, on every connection in turn: produce, consume
-- the head of the queue, acknowledge what the consume handed out. Run with
-- as many threads as connections (wrk -tN -cN) so each connection keeps its
-- own state.
--
-- Each connection uses its own queue, BENCH_QUEUE .. "-" .. its number,
-- unless BENCH_SHARED_QUEUE is set: then all use BENCH_QUEUE (a queue filled
-- beforehand to a given depth: the depth stays put, one message in, one out
-- per cycle). Two connections on one queue can be handed the same head
-- message, and the second acknowledgement then fails: use one connection
-- there, or set BENCH_HOLD (a duration, e.g. "30s"): each consume then puts
-- a hold on what it gets, so no other connection is handed it before it is
-- acknowledged. `cycles` counts acknowledged messages.
dofile((os.getenv("BENCH_LUA_DIR") or ".") .. "/common.lua")

bad = 0
cycles = 0
local queue = nil
local state = "produce"
local produce = nil
local consume = nil
local pending_id = nil

function init(args)
  if os.getenv("BENCH_SHARED_QUEUE") ~= nil then
    queue = bench.queue
  else
    queue = bench.queue .. "-" .. thread_no
  end
  produce = bench.post("/api/v1/produce", bench.produce_body(queue, nil))
  local hold = os.getenv("BENCH_HOLD")
  consume = bench.get("/api/v1/consume?queue=" .. queue .. (hold and ("&hold=" .. hold) or ""))
end

function request()
  if state == "produce" then return produce end
  if state == "consume" then return consume end
  return bench.post("/api/v1/ack",
                    string.format('{"queue":"%s","message_id":"%s"}', queue, pending_id))
end

function response(status, headers, body)
  if status ~= 200 then
    bad = bad + 1
    state = "produce"
    return
  end
  if state == "produce" then
    state = "consume"
  elseif state == "consume" then
    -- The message record opens with its identifier.
    pending_id = body:match('"message":{"id":"([^"]+)"')
    if pending_id == nil then
      bad = bad + 1
      state = "produce"
    else
      state = "ack"
    end
  else
    cycles = cycles + 1
    state = "produce"
  end
end
