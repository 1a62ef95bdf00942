-- SPDX-License-Identifier: Apache-2.0
-- Each connection waits 10 ms between requests, for a fixed moderate rate.
function delay()
  return 10
end

dofile(os.getenv("BENCH_LUA_DIR") .. "/report.lua")
