// SPDX-License-Identifier: MIT
#pragma once
// How the platform layer reports failure. An operation that yields a value
// returns Result<T>: the value, or an Error. One that yields nothing returns
// std::optional<Error>: absent on success, as the windows' messages are.
// An Error's message is fit to show the user as it is (the windows do) and
// to log; its code is the errno value behind it, for callers that tell
// causes apart.
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace mw {

struct Error {
    std::string message;
    int code = 0; // errno; 0 when no system call failed

    // The system's description of errno value `code`.
    static Error system(int code) { return {std::strerror(code), code}; }
    // The same for errno as it is now.
    static Error lastSystem() { return system(errno); }
};

template <typename T> class [[nodiscard]] Result {
  public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    explicit operator bool() const { return state_.index() == 0; }

    T& operator*() & { return std::get<0>(state_); }
    const T& operator*() const& { return std::get<0>(state_); }
    T&& operator*() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &std::get<0>(state_); }
    const T* operator->() const { return &std::get<0>(state_); }
    // Only on failure.
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

} // namespace mw
