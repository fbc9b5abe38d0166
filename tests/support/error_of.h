#pragma once

#include <QString>

#include <functional>
#include <stdexcept>

// The message of the error a call throws, or empty when it throws none.
inline QString error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}
