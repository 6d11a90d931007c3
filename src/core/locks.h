// Locks: Python-level locks held from C++, and best-effort calls whose ordinary
// failures are dropped. Locks are the interpreter's own (threading.Lock):
// acquiring one releases the GIL while it waits, so a thread blocked on it
// never stalls the others.
#pragma once

#include "core/errors.h"

#include <utility>

namespace zk {
namespace nb = nanobind;

// A new threading.Lock().
nb::object new_lock();

// Holds `lock` (any object with acquire()/release()) for the life of the guard.
class LockHold {
public:
    explicit LockHold(nb::handle lock);
    ~LockHold();
    LockHold(const LockHold &) = delete;
    LockHold &operator=(const LockHold &) = delete;

private:
    nb::object lock_;
};

// Run `fn`; an Exception it raises is dropped, anything else (KeyboardInterrupt,
// SystemExit) passes on. Returns false when an error was dropped.
template <class Fn>
bool drop_errors(Fn &&fn) {
    return skip_errors(errors_of(PyExc_Exception), std::forward<Fn>(fn));
}

}  // namespace zk
