#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "vellmor/runtime/cores.hpp"
#include "vellmor/runtime/event_loops.hpp"
#include "vellmor/timescale_api/spine/service.hpp"

int main() {
  // A bulk body becomes a few megabytes of parsed values for a moment. glibc's defaults hand such
  // memory back to the kernel as soon as it is freed (and serve the body itself by mmap), so every
  // request paid for faulting it in again: about half of the service's CPU per bulk request.
  // Each arena keeps up to 8 MiB free instead.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  mallopt(M_TOP_PAD, 1 << 20);
  const unsigned threads = vellmor::runtime::available_cores();
  boost::asio::io_context io(static_cast<int>(threads));
  // Requests stay on their connection's loop; the pool above runs the database, the caches and
  // the background work.
  const vellmor::runtime::EventLoops connection_loops(threads);
  int status = 0;
  boost::asio::co_spawn(io,
                        vellmor::timescale_api::timescale_api_main(vellmor::timescale_api::process_env(),
                                                                   connection_loops.executors()),
                        [&](std::exception_ptr failure, vellmor::expected<void, std::string> result) {
                          if (failure) {
                            std::fputs("Error: unexpected failure during start-up\n", stderr);
                            status = 1;
                          } else if (!result) {
                            std::fprintf(stderr, "Error: %s\n", result.error().c_str());
                            status = 1;
                          }
                          io.stop();
                        });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  // Connections and tasks still open after the drain are abandoned with the process.
  std::fflush(stdout);
  std::_Exit(status);
}
