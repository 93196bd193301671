#pragma once

// A Redis server played by a script on a thread of its own, for the wire behaviour a real server
// rarely shows and for servers that cannot be installed here (an older version, say).

#include "redis_codec.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kavara::test {

namespace asio = boost::asio;
using asio::ip::tcp;

// Blocks until `fd` can be read or accepted from, at most a few seconds.
inline void wait_readable(int fd) {
    pollfd wanted{fd, POLLIN, 0};
    if (::poll(&wanted, 1, 5000) != 1)
        throw std::runtime_error("the client sent nothing");
}

// One accepted client connection, read and written with blocking calls.
class Peer {
  public:
    explicit Peer(tcp::socket socket) : socket_(std::move(socket)) {
        socket_.set_option(tcp::no_delay(true));
    }

    std::vector<std::string> read_command() {
        for (;;) {
            if (auto request = reader_.next()) {
                std::vector<std::string> args;
                for (std::size_t i = 0; i < request->elements; ++i)
                    args.emplace_back(request->element[i]->str, request->element[i]->len);
                return args;
            }
            char buffer[4096];
            wait_readable(socket_.native_handle());
            std::size_t n = socket_.read_some(asio::buffer(buffer));
            reader_.feed(std::string_view(buffer, n));
        }
    }

    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }

    // Writes `bytes` in one-byte segments, so the client sees them over many reads.
    void trickle(std::string_view bytes) {
        for (char byte : bytes) {
            send(std::string_view(&byte, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void close() { socket_.close(); }

  private:
    tcp::socket socket_;
    host::redis::detail::ReplyReader reader_;
};

// Runs `script` on a thread against the connections it accepts. Every blocking call gives up
// after a few seconds, so that a client that misbehaves fails the test instead of hanging it.
class ScriptedServer {
  public:
    explicit ScriptedServer(std::function<void(ScriptedServer&)> script)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        thread_ = std::thread([this, script = std::move(script)] {
            try {
                script(*this);
            } catch (const std::exception& e) {
                failure_ = e.what();
            }
        });
    }

    ~ScriptedServer() {
        if (thread_.joinable())
            thread_.join();
    }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

    Peer accept() {
        wait_readable(acceptor_.native_handle());
        return Peer(acceptor_.accept());
    }

    // Waits for the script to end and returns what went wrong in it, if anything.
    std::string finish() {
        thread_.join();
        return failure_;
    }

  private:
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::string failure_;
    std::thread thread_;
};

}  // namespace kavara::test
