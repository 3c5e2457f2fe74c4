#include "peers/DmStub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include "platform/ThreadName.h"

namespace peers {

// Only a whole element name counts: "<Connect" must be followed by a space, '/', '>' or a line
// break, so `<ConnectResponse` is passed over. The attribute must follow whitespace, so a search
// for `Id` does not stop inside `requestId`. The value may be in either quote. Empty when the
// element, the attribute or its closing quote is missing.
std::string ElementAttribute(const std::string& document, const std::string& element, const std::string& name) {
    size_t at = 0;
    for (;;) {
        at = document.find("<" + element, at);
        if (at == std::string::npos) return {};
        const char next = at + element.size() + 1 < document.size() ? document[at + element.size() + 1] : '\0';
        if (next == ' ' || next == '/' || next == '>' || next == '\t' || next == '\n' || next == '\r') break;
        at += element.size() + 1;
    }
    const size_t end = document.find('>', at);
    const std::string tag = document.substr(at, end == std::string::npos ? std::string::npos : end - at);
    for (size_t pos = 0;;) {
        pos = tag.find(name + "=", pos);
        if (pos == std::string::npos) return {};
        if (pos == 0 || (tag[pos - 1] != ' ' && tag[pos - 1] != '\t' && tag[pos - 1] != '\n')) {
            pos += name.size();
            continue;
        }
        pos += name.size() + 1;
        if (pos >= tag.size() || (tag[pos] != '"' && tag[pos] != '\'')) return {};
        const size_t close = tag.find(tag[pos], pos + 1);
        if (close == std::string::npos) return {};
        return tag.substr(pos + 1, close - pos - 1);
    }
}

// Uses the same whole-name rule as ElementAttribute. A match at the very end of the buffer counts
// as absent.
bool HasElement(const std::string& document, const std::string& element) {
    for (size_t at = document.find("<" + element); at != std::string::npos;
         at = document.find("<" + element, at + 1)) {
        const size_t after = at + element.size() + 1;
        if (after >= document.size()) return false;
        const char next = document[after];
        if (next == ' ' || next == '/' || next == '>' || next == '\t' || next == '\n' || next == '\r') return true;
    }
    return false;
}

// Returns 0 when more bytes are needed, npos when the bytes do not start an XML element, and
// otherwise the length of the first document, counting leading whitespace and any declaration. For
// example, "  <a x='1'/>" gives 12.
size_t CompleteDocumentLength(const std::string& buffer) {
    size_t start = buffer.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) return 0;
    if (buffer[start] != '<') return std::string::npos;
    // Skip an XML declaration.
    if (buffer.compare(start, 5, "<?xml") == 0) {
        const size_t end = buffer.find("?>", start);
        if (end == std::string::npos) return 0;
        start = buffer.find_first_not_of(" \t\r\n", end + 2);
        if (start == std::string::npos) return 0;
        if (buffer[start] != '<') return std::string::npos;
    }
    const size_t nameEnd = buffer.find_first_of(" \t\r\n/>", start + 1);
    if (nameEnd == std::string::npos) return 0;
    const std::string name = buffer.substr(start + 1, nameEnd - start - 1);
    if (name.empty()) return std::string::npos;
    const size_t tagEnd = buffer.find('>', nameEnd);
    if (tagEnd == std::string::npos) return 0;
    // A self-closing root has no end tag: the document ends at this '>'.
    if (buffer[tagEnd - 1] == '/') return tagEnd + 1;  // an empty root
    const std::string endTag = "</" + name + ">";
    const size_t end = buffer.find(endTag, tagEnd);
    return end == std::string::npos ? 0 : end + endTag.size();
}

std::string PrintedLine(const DmEvent& event) {
    return "DM stub: " + event.kind + " deviceURI=" + event.deviceURI +
           (event.deviceModel.empty() ? "" : " deviceModel=" + event.deviceModel);
}

bool CDmStub::Start(int port, int heartBeat, bool print) {
    // Stopping first joins any earlier loop thread and closes its listener, so Start can be called
    // again.
    Stop();
    heartBeat_ = heartBeat;
    print_ = print;
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return false;
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose; getsockname then reads the port that was actually bound into
    // port_.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 4) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    // This is cleared before the thread starts, so a restarted loop does not see the earlier Stop
    // and exit at once.
    stop_.store(false);
    thread_ = platform::StartNamedThread("dm-stub", [this] { Loop(); });
    return true;
}

void CDmStub::Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    // The listener is closed only after the join, so the loop thread never polls a closed
    // descriptor.
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
}

void CDmStub::DropConnection() {
    // The loop closes the connection on its next turn. If no connection is open, the flag is
    // cleared at the next accept, so it never hits a later peer.
    drop_.store(true);
}

void CDmStub::SendRaw(const std::string& bytes) {
    std::lock_guard guard(mutex_);
    // The loop sends these bytes unchanged to the connection open at its next turn. With no
    // connection, they are discarded.
    raw_ += bytes;
}

std::vector<DmEvent> CDmStub::Events() {
    std::lock_guard guard(mutex_);
    return events_;
}

int CDmStub::Count(const std::string& kind) {
    std::lock_guard guard(mutex_);
    int count = 0;
    for (const auto& event : events_) count += event.kind == kind ? 1 : 0;
    return count;
}

bool CDmStub::WaitFor(const std::string& kind, int count, int timeoutMs) {
    std::unique_lock guard(mutex_);
    // Returns false when fewer than `count` events of that kind arrived within the time.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
        int seen = 0;
        for (const auto& event : events_) seen += event.kind == kind ? 1 : 0;
        return seen >= count;
    });
}

void CDmStub::Record(const DmEvent& event) {
    // The line is printed before the lock is taken, so a slow stdout never holds up Events or
    // WaitFor.
    if (print_ && (event.kind == "Arrival" || event.kind == "Removal")) {
        std::printf("%s\n", PrintedLine(event).c_str());
        std::fflush(stdout);
    }
    std::lock_guard guard(mutex_);
    events_.push_back(event);
    // Wakes every WaitFor, each of which counts the events again.
    changed_.notify_all();
}

bool CDmStub::HandleBuffer(int fd, std::string& buffer) {
    for (;;) {
        const size_t length = CompleteDocumentLength(buffer);
        if (length == std::string::npos) return false;
        // A partial document is kept for the next read only while it fits in kMaxDocument; beyond
        // that, false closes the connection.
        if (length == 0) return buffer.size() <= kMaxDocument;
        const std::string document = buffer.substr(0, length);
        buffer.erase(0, length);
        const std::string requestId = ElementAttribute(document, "DeviceManagerEventRequest", "requestId");
        DmEvent event;
        std::string extra;
        // The first kind found in this order decides; a document with none of them is recorded as
        // "Other".
        for (const char* kind : {"Connect", "Arrival", "Removal", "Ping"}) {
            if (HasElement(document, kind)) {
                event.kind = kind;
                break;
            }
        }
        if (event.kind.empty()) event.kind = "Other";
        event.deviceURI = ElementAttribute(document, event.kind, "deviceURI");
        event.modality = ElementAttribute(document, event.kind, "modality");
        event.deviceModel = ElementAttribute(document, event.kind, "deviceModel");
        event.serialNumber = ElementAttribute(document, event.kind, "serialNumber");
        if (event.kind == "Connect") {
            // Only Connect gets a ConnectResponse, which carries the heartBeat given to Start.
            extra = "<ConnectResponse apiVersion=\"3.0.0\" vendor=\"Tessik\" dmName=\"DM stub\" dmVersion=\"1.0\" "
                    "heartBeat=\"" + std::to_string(heartBeat_) + "\"/>";
        }
        const std::string answer = "<DeviceManagerEventResponse requestId=\"" + requestId +
                                   "\"><Return value=\"Success\" failureReason=\"Success\"/>" + extra +
                                   "</DeviceManagerEventResponse>";
        // The event is recorded before the answer goes out, so a waiter sees it even when the send
        // fails.
        Record(event);
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size()))
            return false;
    }
}

void CDmStub::Loop() {
    int fd = -1;
    std::string buffer;
    while (!stop_.load()) {
        if (fd >= 0 && drop_.exchange(false)) {
            ::close(fd);
            fd = -1;
        }
        std::string raw;
        {
            std::lock_guard guard(mutex_);
            raw.swap(raw_);
        }
        if (fd >= 0 && !raw.empty()) ::send(fd, raw.data(), raw.size(), MSG_NOSIGNAL);
        // While a peer is connected the listener is not polled, so a second peer waits in the
        // backlog. The 20 ms poll bounds how late stop_, drop_ and raw_ are noticed.
        pollfd p{fd >= 0 ? fd : listenFd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        if (fd < 0) {
            // connections_ counts successful accepts. drop_ is cleared here so that a drop
            // requested before this peer arrived does not end it.
            fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            buffer.clear();
            if (fd >= 0) connections_.fetch_add(1);
            drop_.store(false);
            continue;
        }
        char chunk[65536];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ::close(fd);
            fd = -1;
            continue;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        // False from HandleBuffer (bytes that are not XML, an oversized partial document, or a
        // failed send) ends this connection. The loop then listens for the next peer.
        if (!HandleBuffer(fd, buffer)) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace peers
