-- wrk script for bench/store-load: POST /uuidgen, counting replies that
-- are not a 200 carrying code 1000 (a refused or failed insert).
wrk.method = "POST"
wrk.body = "resource=bench-api"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"

failed = 0
function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"code":1000', 1, true) then
    failed = failed + 1
  end
end

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("failed")
  end
  io.write(string.format("failed replies: %d\n", total))
end
