// Multi-producer, single-consumer channels, unbounded or bounded.
//
// The channel closes for the receiver when the last Sender is gone (after what was sent is
// received), and for the senders when the Receiver is gone. A send that cannot be delivered
// hands the value back to the caller.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vl {

enum class RecvError { empty, timeout, closed };

template <class T>
struct TrySendError {
    enum Kind { full, closed } kind;
    T value;
};

namespace detail {

template <class T>
struct ChannelState {
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<T> queue;
    std::optional<size_t> capacity;
    size_t senders = 1;
    bool receiver_alive = true;
};

}  // namespace detail

// Tells whether a channel's receiver is still there, without holding the channel open.
template <class T>
class ReceiverWatch {
public:
    ReceiverWatch() = default;
    explicit ReceiverWatch(std::weak_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    bool receiver_alive() const {
        auto state = state_.lock();
        if (!state) return false;
        std::lock_guard lock(state->mutex);
        return state->receiver_alive;
    }

private:
    std::weak_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sender; the last one to go closes the channel.
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->readable.notify_all();
        }
        state_.reset();
    }

    explicit operator bool() const { return state_ != nullptr; }

    ReceiverWatch<T> watch() const { return ReceiverWatch<T>(state_); }

    // Blocks while a bounded channel is full. Gives the value back when the receiver is gone.
    std::expected<void, T> send(T value) {
        if (!state_) return std::unexpected<T>(std::move(value));
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] {
            return !state_->receiver_alive || !state_->capacity || state_->queue.size() < *state_->capacity;
        });
        if (!state_->receiver_alive) return std::unexpected<T>(std::move(value));
        state_->queue.push_back(std::move(value));
        state_->readable.notify_one();
        return {};
    }

    std::expected<void, TrySendError<T>> try_send(T value) {
        if (!state_) return std::unexpected(TrySendError<T>{TrySendError<T>::closed, std::move(value)});
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive)
            return std::unexpected(TrySendError<T>{TrySendError<T>::closed, std::move(value)});
        if (state_->capacity && state_->queue.size() >= *state_->capacity)
            return std::unexpected(TrySendError<T>{TrySendError<T>::full, std::move(value)});
        state_->queue.push_back(std::move(value));
        state_->readable.notify_one();
        return {};
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

// Sends `value` to a worker that may have ended. Nothing when it was queued; otherwise the worker
// is gone, `sender` is dropped and the value comes back to the caller.
template <class T>
std::optional<T> send_or_take_back(Sender<T>& sender, T value) {
    auto sent = sender.send(std::move(value));
    if (sent) return std::nullopt;
    sender.reset();
    return std::move(sent.error());
}

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits for a value; nothing once the channel is closed and drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->readable.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
        return pop(lock);
    }

    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        std::unique_lock lock(state_->mutex);
        if (state_->queue.empty())
            return std::unexpected(state_->senders == 0 ? RecvError::closed : RecvError::empty);
        return *pop(lock);
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(RecvError::closed);
        std::unique_lock lock(state_->mutex);
        bool ready = state_->readable.wait_for(lock, timeout, [&] {
            return !state_->queue.empty() || state_->senders == 0;
        });
        if (!ready) return std::unexpected(RecvError::timeout);
        if (state_->queue.empty()) return std::unexpected(RecvError::closed);
        return *pop(lock);
    }

    // Refuses further sends; values still queued are dropped with the channel.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            state_->writable.notify_all();
        }
        state_.reset();
    }

    // Refuses further sends and hands back what was still queued, so that a receiver that stops
    // can still answer what reached it.
    std::deque<T> close_and_take() {
        std::deque<T> rest;
        if (!state_) return rest;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            rest.swap(state_->queue);
            state_->writable.notify_all();
        }
        state_.reset();
        return rest;
    }

private:
    std::optional<T> pop(std::unique_lock<std::mutex>&) {
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        state_->writable.notify_one();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
    Sender<T> sender;
    Receiver<T> receiver;
};

template <class T>
Channel<T> make_channel() {
    auto state = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

// A channel that holds at most `capacity` values; send blocks and try_send fails while it is full.
template <class T>
Channel<T> make_bounded_channel(size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>();
    state->capacity = capacity;
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vl
