-- The PostgreSQL store's work per message, as bare SQL: one insert, then one
-- delivery taken from the head of the queue with FOR UPDATE SKIP LOCKED, in
-- one transaction. bench/load/run drives it with pgbench for the ceiling
-- the store's produce and cycle figures are compared with.
\set id random(1, 9000000000000000)
BEGIN;
INSERT INTO bench_messages (id, queue, content) VALUES (:id, 'q', repeat('m', 100))
  ON CONFLICT DO NOTHING;
UPDATE bench_messages SET deliveries = deliveries + 1
  WHERE id = (SELECT id FROM bench_messages WHERE queue = 'q' AND deliveries < 3
              ORDER BY queue, id LIMIT 1 FOR UPDATE SKIP LOCKED);
END;
