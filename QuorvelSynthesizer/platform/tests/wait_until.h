// Polls a condition every millisecond until it holds or the limit has passed.
#pragma once

#include <chrono>
#include <thread>

namespace testutil {

template <class Pred>
bool waitUntil(Pred done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testutil
