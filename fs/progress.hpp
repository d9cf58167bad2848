#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace bwd {

// What a step that knows its size reports. Numbers stay numbers on their way to the
// window, which lays them out; only a sink that can show nothing but text gets them
// written out (`progressText`).
enum class ProgressStep {
    // done and total are bytes of the whole download.
    Downloading,
    // done and total are files; item is the status text of the latest one
    // ("Checking <name>", "Preparing <name>", "Verifying <name>").
    Files,
    // A download that lost its connection waits before it tries again: done and
    // total as for Downloading, secondsLeft until the next try.
    Reconnecting,
};

struct Progress {
    ProgressStep step = ProgressStep::Files;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    std::string item;
    std::uint64_t secondsLeft = 0;

    bool operator==(const Progress&) const = default;
};

// The values of each step, made in one place.
inline Progress downloading(std::uint64_t done, std::uint64_t total) {
    Progress value;
    value.step = ProgressStep::Downloading;
    value.done = done;
    value.total = total;
    return value;
}
inline Progress reconnecting(std::uint64_t done, std::uint64_t total, std::uint64_t secondsLeft) {
    Progress value = downloading(done, total);
    value.step = ProgressStep::Reconnecting;
    value.secondsLeft = secondsLeft;
    return value;
}
inline Progress filesDone(std::uint64_t done, std::uint64_t total, std::string item) {
    Progress value;
    value.done = done;
    value.total = total;
    value.item = std::move(item);
    return value;
}

// Bytes as MiB with one decimal in the classic notation ("12.5"); a non-zero amount
// below 0.1 MiB is "<0.1".
std::string mebibytes(std::uint64_t bytes);
// "Downloading 5.0 MiB / 10.0 MiB (5.0 MiB remaining)"; a done beyond total shows total.
std::string downloadProgress(std::uint64_t done, std::uint64_t total);
// "Connection lost. Retrying in 10 s…"
std::string reconnectingText(std::uint64_t secondsLeft);
// The text a sink that shows only text hears for a value.
std::string progressText(const Progress& value);

// A progress callable: hears status texts ("Checking for updates...") and, from the
// steps that know their size, Progress values. Any callable taking a text converts
// to one, and then hears each value as its text, so code that only shows text needs
// no change; a sink made with both parts hears the values as values. Either part may
// be empty. A sink cancels the operation that reports to it by throwing.
class ProgressSink {
public:
    using Text = std::function<void(const std::string&)>;
    using Value = std::function<void(const Progress&)>;

    ProgressSink() = default;
    ProgressSink(std::nullptr_t) {}
    template <class F>
        requires(!std::same_as<std::remove_cvref_t<F>, ProgressSink> && std::is_invocable_v<F&, const std::string&>)
    ProgressSink(F&& text) : text_(std::forward<F>(text)) {}
    ProgressSink(Text text, Value value) : text_(std::move(text)), value_(std::move(value)) {}

    void operator()(const std::string& text) const {
        if (text_) text_(text);
    }
    void operator()(const Progress& value) const {
        if (value_) value_(value);
        else if (text_) text_(progressText(value));
    }
    explicit operator bool() const { return text_ || value_; }

private:
    Text text_;
    Value value_;
};

// The name most of the tree knows the sink by.
using TextProgress = ProgressSink;

}  // namespace bwd
