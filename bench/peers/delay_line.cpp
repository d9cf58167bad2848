// The slow link of the peer benchmark (bench/peers/run): carries IP packets between
// a tun device in each of two network namespaces, holding those on their way to the
// client for a fixed delay. The kernels this runs on may lack netem (and fq, which
// would honour a delivery time set by a filter), so the delay is made here; tbf on
// each tun device sets the link's rate before a packet reaches this line.
//
//   bwd-delay-line SERVER_NAMESPACE SERVER_TUN CLIENT_NAMESPACE CLIENT_TUN DELAY_MS
//
// The devices exist already (`ip tuntap add mode tun`); it runs until it is killed.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace {
using Clock = std::chrono::steady_clock;

// More packets than a 100 Mbit/s link holds in a second: a line that falls this far
// behind drops, as a router's queue would.
constexpr std::size_t maxWaiting = 10000;

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

// Attaches to the tun device `name` of the network namespace `space`. The descriptor
// stays tied to that namespace when the process moves on to another.
bwd::UniqueFd openTun(const std::string& space, const std::string& name) {
    const bwd::UniqueFd namespaceFd(open(("/run/netns/" + space).c_str(), O_RDONLY | O_CLOEXEC));
    if (!namespaceFd || setns(namespaceFd.get(), CLONE_NEWNET) != 0)
        throw std::runtime_error(systemError("cannot enter network namespace " + space));
    bwd::UniqueFd tun(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!tun) throw std::runtime_error(systemError("cannot open /dev/net/tun"));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(tun.get(), TUNSETIFF, &request) != 0) throw std::runtime_error(systemError("cannot attach to " + name));
    return tun;
}

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

// One way through the line: packets read from `from` wait until their time, then
// go out through `to` in the order they came.
struct Direction {
    int from;
    int to;
    Clock::duration delay;
    std::deque<Packet> waiting;

    void receive(Clock::time_point now) {
        static char buffer[65536];
        for (;;) {
            const ssize_t length = read(from, buffer, sizeof buffer);
            if (length < 0) {
                if (errno == EAGAIN || errno == EINTR) return;
                throw std::runtime_error(systemError("cannot read a packet"));
            }
            if (waiting.size() < maxWaiting) waiting.push_back({now + delay, std::vector<char>(buffer, buffer + length)});
        }
    }

    void deliver(Clock::time_point now) {
        while (!waiting.empty() && waiting.front().due <= now) {
            const std::vector<char>& bytes = waiting.front().bytes;
            // A packet the other side refuses is lost, as it would be on a real link;
            // the sender's TCP sends it again.
            if (write(to, bytes.data(), bytes.size()) < 0 && errno != EAGAIN && errno != EINVAL)
                throw std::runtime_error(systemError("cannot deliver a packet"));
            waiting.pop_front();
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: bwd-delay-line SERVER_NAMESPACE SERVER_TUN CLIENT_NAMESPACE CLIENT_TUN DELAY_MS\n");
        return 2;
    }
    try {
        const bwd::UniqueFd server = openTun(argv[1], argv[2]);
        const bwd::UniqueFd client = openTun(argv[3], argv[4]);
        Direction toClient{server.get(), client.get(), std::chrono::milliseconds(std::atoi(argv[5])), {}};
        Direction toServer{client.get(), server.get(), Clock::duration::zero(), {}};
        for (;;) {
            Clock::time_point now = Clock::now();
            toClient.deliver(now);
            toServer.deliver(now);
            timespec wait{};
            timespec* timeout = nullptr;
            Clock::time_point next = Clock::time_point::max();
            for (const Direction* direction : {&toClient, &toServer})
                if (!direction->waiting.empty()) next = std::min(next, direction->waiting.front().due);
            if (next != Clock::time_point::max()) {
                const auto nanoseconds =
                    std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count());
                wait.tv_sec = nanoseconds / 1000000000;
                wait.tv_nsec = nanoseconds % 1000000000;
                timeout = &wait;
            }
            pollfd ready[2] = {{server.get(), POLLIN, 0}, {client.get(), POLLIN, 0}};
            if (ppoll(ready, 2, timeout, nullptr) < 0 && errno != EINTR)
                throw std::runtime_error(systemError("cannot wait for packets"));
            // A device in error ends the line rather than spin on it.
            for (const pollfd& side : ready)
                if (side.revents & (POLLERR | POLLHUP | POLLNVAL)) return 0;
            now = Clock::now();
            if (ready[0].revents & POLLIN) toClient.receive(now);
            if (ready[1].revents & POLLIN) toServer.receive(now);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bwd-delay-line: %s\n", error.what());
        return 1;
    }
}
