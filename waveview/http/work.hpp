// Expensive work (spectra, measurements of long windows) on a few threads of
// their own, shared between the clients that ask for it: a client that asks
// without pause takes its turn with the others, and the work never takes more
// of the processors than those threads, so that the receiver on the same
// machine and the cheap requests (envelopes, the listing) keep theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wv {

class WorkPool {
public:
    // `threads` workers at the lowest priority (SCHED_IDLE, else nice +10,
    // where the system lets them); each client has at most `share` jobs waiting or running, and the
    // pool at most `most_waiting` waiting in all.
    WorkPool(size_t threads, size_t share, size_t most_waiting);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Runs `fn` on one of the pool's threads and returns once it has run;
    // the clients with jobs waiting take turns. False, `fn` not run, when the
    // client's share (or the pool's queue) stayed full for `wait`.
    bool run(const std::string& client, std::function<void()> fn, std::chrono::milliseconds wait);

    // Threads for this machine: one on a machine of up to three processors,
    // so that at least one stays for everything else; half of them beyond,
    // four at most.
    static size_t default_threads();

    // Jobs waiting for a thread, running ones not counted (tests).
    size_t waiting();

private:
    struct Job {
        std::function<void()> fn;
        bool done = false;
    };
    struct Client {
        std::deque<std::shared_ptr<Job>> waiting;
        size_t held = 0; // waiting or running
    };
    void work();

    const size_t share_, most_waiting_;
    std::mutex m_;
    std::condition_variable wake_;    // a job to run, or the end
    std::condition_variable changed_; // a job done: its caller, and room for others
    std::map<std::string, Client> clients_;
    std::deque<std::string> turns_; // clients with jobs waiting, each once, next first
    size_t waiting_ = 0;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

} // namespace wv
