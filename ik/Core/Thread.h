// The kit's non-recursive mutex and its scoped lock.
#ifndef IK_CORE_THREAD_H
#define IK_CORE_THREAD_H

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

namespace ik {

// Non-recursive: a thread that locks a Mutex it already holds deadlocks.
// Creating one can throw boost::thread_resource_error.
class Mutex : boost::noncopyable {
public:
  void lock() { m_mutex.lock(); }
  void unlock() { m_mutex.unlock(); }
  bool try_lock() { return m_mutex.try_lock(); }

  class Lock : boost::noncopyable {
  public:
    explicit Lock(Mutex& mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~Lock() { m_mutex.unlock(); }

  private:
    Mutex& m_mutex;
  };

private:
  boost::mutex m_mutex;
};

}  // namespace ik

#endif
