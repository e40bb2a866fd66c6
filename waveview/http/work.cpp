#include "waveview/http/work.hpp"

#include <algorithm>
#include <exception>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace wv {

size_t WorkPool::default_threads()
{
    const size_t n = std::max(1u, std::thread::hardware_concurrency());
    return n <= 3 ? 1 : std::min<size_t>(4, n / 2);
}

WorkPool::WorkPool(size_t threads, size_t share, size_t most_waiting)
    : share_(std::max<size_t>(1, share)), most_waiting_(std::max<size_t>(1, most_waiting))
{
    for (size_t i = 0; i < std::max<size_t>(1, threads); ++i)
        threads_.emplace_back([this] { work(); });
}

WorkPool::~WorkPool()
{
    {
        std::lock_guard<std::mutex> lk(m_);
        stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_)
        t.join();
}

bool WorkPool::run(const std::string& client, std::function<void()> fn, std::chrono::milliseconds wait)
{
    auto job = std::make_shared<Job>();
    std::exception_ptr failed;
    job->fn = [f = std::move(fn), &failed] {
        try {
            f();
        } catch (...) {
            failed = std::current_exception();
        }
    };
    std::unique_lock<std::mutex> lk(m_);
    const auto until = std::chrono::steady_clock::now() + wait;
    // clients_[client] is made only once it has a job, so that a refused
    // client leaves nothing behind
    auto room = [&] {
        const auto it = clients_.find(client);
        return waiting_ < most_waiting_ && (it == clients_.end() || it->second.held < share_);
    };
    if (!changed_.wait_until(lk, until, [&] { return stop_ || room(); }) || stop_)
        return false;
    Client& c = clients_[client];
    ++c.held;
    if (c.waiting.empty())
        turns_.push_back(client);
    c.waiting.push_back(job);
    ++waiting_;
    wake_.notify_one();
    changed_.wait(lk, [&] { return job->done; });
    if (--c.held == 0)
        clients_.erase(client);
    lk.unlock();
    // others waiting for room: one client's share is free again
    changed_.notify_all();
    if (failed)
        std::rethrow_exception(failed);
    return true;
}

size_t WorkPool::waiting()
{
    std::lock_guard<std::mutex> lk(m_);
    return waiting_;
}

void WorkPool::work()
{
    pthread_setname_np(pthread_self(), "wv-work");
    // Below the requests' threads and the receiver: a spectrum waits for a
    // processor that nothing else wants (SCHED_IDLE; nice 10 where that is
    // refused: at nice 10 a receiver on the same machine still lost a third
    // of its speed to 8 clients' spectra). A service whose system calls are
    // filtered may be allowed neither; the work then runs at the usual
    // priority, still on these threads alone, and the service's CPU weight
    // keeps it behind the receiver.
    sched_param idle{};
    if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) != 0)
        (void)::setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), 10);
    std::unique_lock<std::mutex> lk(m_);
    for (;;) {
        wake_.wait(lk, [this] { return stop_ || !turns_.empty(); });
        if (turns_.empty())
            return;
        // the client whose turn it is: one job, then to the back of the line
        const std::string name = turns_.front();
        turns_.pop_front();
        Client& c = clients_[name];
        std::shared_ptr<Job> job = c.waiting.front();
        c.waiting.pop_front();
        --waiting_;
        if (!c.waiting.empty())
            turns_.push_back(name);
        lk.unlock();
        job->fn();
        lk.lock();
        job->done = true;
        changed_.notify_all();
    }
}

} // namespace wv
