-- wrk script for bench/mail-load: POST /addUser with a new user name per
-- request (thread number, request number and a run prefix), counting the
-- replies that are not a 200 carrying code 1000.
local threads = {}
local nextId = 0

function setup(thread)
  nextId = nextId + 1
  thread:set("tid", nextId)
  table.insert(threads, thread)
end

function init(args)
  prefix = args[1] or "b"
  token = args[2] or ""
  count = 0
  failed = 0
end

function request()
  count = count + 1
  local name = string.format("%s%dn%d", prefix, tid, count)
  local body = "Username=" .. name .. "&Fname=Bench&Lname=User&mail=" .. name .. "%40example.com"
  return wrk.format("POST", "/addUser", {
    ["Content-Type"] = "application/x-www-form-urlencoded",
    ["Authorization"] = "Bearer " .. token,
  }, body)
end

function response(status, headers, body)
  if status ~= 200 or not string.find(body, '"code":1000', 1, true) then
    failed = failed + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, t in ipairs(threads) do
    total = total + t:get("failed")
  end
  io.write(string.format("failed replies: %d\n", total))
  io.write(string.format("p50 ms: %.3f\n", latency:percentile(50) / 1000))
end
