// contextThreads: io_contexts that one thread each runs, for work that stays
// on one thread from start to end (a connection: its reads, handler and
// writes). Such work needs no strand, and its steps never wake another
// thread. Work that any thread may run stays on the shared pool.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>
#include <vector>

namespace platform {

// The CPUs this process may run on (its affinity mask, which taskset, cpusets
// and container limits narrow), at least one. Thread pools are sized by it:
// more busy threads than CPUs only adds preemption.
unsigned usableCPUs();

class contextThreads {
 public:
  // `count` contexts (at least one), each run by a thread of its own from now on.
  explicit contextThreads(unsigned count);
  // stop().
  ~contextThreads();
  contextThreads(const contextThreads&) = delete;
  contextThreads& operator=(const contextThreads&) = delete;

  std::vector<boost::asio::any_io_executor> executors() const;

  // Stops every context, whatever it still holds, and joins the threads.
  // Later calls do nothing.
  void stop();

 private:
  struct runner {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread;
  };
  std::vector<std::unique_ptr<runner>> runners_;
};

}  // namespace platform
