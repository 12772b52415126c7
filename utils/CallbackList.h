#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

// An ordered list of owned handlers. A fire calls the handlers that were registered when it
// began; a handler appended during a fire is first called by the next one. The list is not
// synchronised: it is used in the thread that owns the interface it belongs to.
template <typename... Args>
class CallbackList {
public:
    using Handler = std::function<void(Args...)>;

    CallbackList() = default;
    CallbackList(const CallbackList&) = delete;
    CallbackList& operator=(const CallbackList&) = delete;

    // Takes ownership of the handler.
    void append(Handler* handler) { handlers.emplace_back(handler); }
    void append(Handler handler) { handlers.emplace_back(new Handler(std::move(handler))); }

    void fire(Args... args)
    {
        // A depth, not a flag: a handler may fire the list again, and the outer fire is still
        // walking the handlers when the inner one ends.
        struct DispatchGuard {
            int& depth;
            explicit DispatchGuard(int& d) : depth(d) { ++depth; }
            ~DispatchGuard() { --depth; }
        } guard(dispatchDepth);

        // Handlers appended meanwhile are beyond this count; the vector may reallocate, so index.
        const size_t count = handlers.size();
        for (size_t i = 0; i < count; ++i)
            (*handlers[i])(args...); // an empty handler throws std::bad_function_call
    }

    // Deletes every handler. Refused during the list's own fire, where it would free the handler
    // that is running.
    bool clear()
    {
        if (isDispatching())
            return false;
        handlers.clear();
        return true;
    }

    // Deletes the first count handlers (those a fire called), keeping the ones appended during
    // that fire for the next one. Refused during a fire, like clear().
    bool clearFirst(size_t count)
    {
        if (isDispatching())
            return false;
        handlers.erase(handlers.begin(), handlers.begin() + static_cast<std::ptrdiff_t>(std::min(count, handlers.size())));
        return true;
    }

    bool isDispatching() const { return dispatchDepth > 0; }
    size_t size() const { return handlers.size(); }
    bool empty() const { return handlers.empty(); }

private:
    int dispatchDepth = 0;
    std::vector<std::unique_ptr<Handler>> handlers;
};
