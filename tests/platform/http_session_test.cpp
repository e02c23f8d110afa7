/*
 * Runs HttpSession::send against servers on loopback ports: cpp-httplib plain and TLS servers
 * whose listen loops run on their own threads, and a raw socket listener that accepts into its
 * backlog but answers only when a test says so. The server tests build an HttpRequest, send it
 * through a fresh HttpSession, built with an HttpSessionConfig where one is needed, and check the
 * reply or the kind and curl code of the HttpError thrown. Handlers capture test locals by
 * reference and write them on server threads; the tests read them only after send has returned.
 * TestPki supplies the certificate, key and CA files for the TLS cases.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "platform/http/http_session.h"
#include "platform/runtime/log.h"
#include "platform/runtime/task.h"
#include "testing/test_pki.h"
#include "tests/support/temp_dir.h"

using namespace kavri;
using namespace std::chrono_literals;

namespace {

// A plain HTTP server on a free loopback port, running until destroyed.
struct LocalServer {
    httplib::Server server;
    int port = 0;
    std::thread thread;
    // Handlers must be registered before this is called. bind_to_any_port returns the port the
    // system chose, the listen loop runs on its own thread, and the 1 ms poll of is_running keeps
    // a request from reaching the port before the server serves it.
    void start() {
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The listen loop is stopped before the join, which would otherwise block for good; the
    // joinable check covers a server that was never started.
    ~LocalServer() {
        server.stop();
        if (thread.joinable()) thread.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// A TLS server with the test certificate on a free loopback port, answering
// "ok" at "/", running until destroyed.
struct LocalTlsServer {
    // Built from the TestPki files as a member initializer, so it exists before the constructor
    // body registers "/" and binds.
    httplib::SSLServer server{TestPki::shared().certFile().c_str(), TestPki::shared().keyFile().c_str()};
    int port = 0;
    std::thread thread;
    LocalTlsServer() {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
        while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The constructor always starts the thread, so the join needs no joinable check here.
    ~LocalTlsServer() {
        server.stop();
        thread.join();
    }
    std::string url() const { return "https://localhost:" + std::to_string(port) + "/"; }
};

// A TCP listener that accepts and then does what the test says.
struct RawListener {
    int fd = -1;
    int port = 0;
    // Binding port 0 lets the kernel choose a free port, and getsockname reads it back.
    // Connections complete into the backlog of 8 without accept, so a client connected here waits
    // for a reply that comes only if a test accepts and writes.
    RawListener() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 8);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // A test that closes fd itself sets it to -1, so this close cannot hit a descriptor number
    // that has since been reused.
    ~RawListener() { close(fd); }
};

}  // namespace

// The handler keeps only headers starting with "X-", so Content-Type and whatever headers the
// client adds on its own stay out of the count; the reply header is looked up in lower case though
// the server sent "X-Reply".
TEST(HttpSession, SendsOrderedHeadersAndReadsReply) {
    LocalServer s;
    std::vector<std::string> seen;
    std::string body;
    s.server.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
        for (const auto& [k, v] : req.headers)
            if (k.rfind("X-", 0) == 0) seen.push_back(k + "=" + v);
        body = req.body;
        res.status = 201;
        res.set_header("X-Reply", "yes");
        res.set_content("done", "text/plain");
    });
    s.start();
    HttpRequest r;
    r.method = "POST";
    r.url = s.url("/echo");
    r.headers = {{"X-B", "2"}, {"X-A", "1"}};
    r.setHeader("Content-Type", "application/json");
    r.body = R"({"k":1})";
    const auto reply = HttpSession().send(r);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "done");
    EXPECT_EQ(reply.header("x-reply").value_or(""), "yes");
    EXPECT_EQ(body, R"({"k":1})");
    // Two: X-B and X-A, the only request headers with the prefix.
    EXPECT_EQ(seen.size(), 2u);
}

// Requests share nothing but parsed certificates: each has a connection of
// its own even where the server would keep one open, and each trusts only
// the certificates of its own session.
TEST(HttpSession, EachRequestHasItsOwnConnectionAndTrustsOnlyItsSessionsCertificates) {
    LocalServer s;
    std::mutex mutex;
    std::set<int> ports;
    s.server.Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        const std::lock_guard lock(mutex);
        ports.insert(req.remote_port);
        res.set_content("ok", "text/plain");
    });
    s.start();
    HttpRequest plain;
    plain.url = s.url("/");
    // cpp-httplib keeps connections alive, so three distinct remote ports show three connections,
    // one for each session.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpSession().send(plain).body, "ok");
    EXPECT_EQ(ports.size(), 3u);

    const LocalTlsServer tls;
    HttpRequest secure;
    secure.url = tls.url();
    HttpSessionConfig trusting;
    trusting.caBundle = TestPki::shared().caFile();
    // Trusting and default sessions alternate, so a default session that ran after a trusting one
    // would pass if trust carried over from that session's parsed certificates.
    for (const auto& [config, trusted] : {std::pair{trusting, true}, {HttpSessionConfig{}, false}, {trusting, true},
                                         {HttpSessionConfig{}, false}}) {
        if (trusted) {
            EXPECT_EQ(HttpSession(config).send(secure).body, "ok");
        } else {
            EXPECT_THROW(HttpSession(config).send(secure), HttpError);
        }
    }
}

// A session's CA bundle is the whole of its trust, so its parsed
// certificates can be kept: the file is read by the first request only.
TEST(HttpSession, ABundleIsTrustedAloneAndReadOnceForManyRequests) {
    // A private copy of the CA file, so the inotify watch counts only the opens made by this
    // test's sessions.
    const test::TempDir dir;
    const std::filesystem::path bundle = dir / "ca.pem";
    std::filesystem::copy_file(TestPki::shared().caFile(), bundle);
    // Non-blocking, so the read loop below ends with -1 once the queue of events is empty instead
    // of waiting for more.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Closes are watched too: like events in a row would be merged.
    ASSERT_GE(::inotify_add_watch(watch, bundle.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);

    {
        const LocalTlsServer tls;
        HttpRequest secure;
        secure.url = tls.url();
        HttpSessionConfig config;
        config.caBundle = bundle.string();
        // Three sessions, each built from the same config and each making its own request.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(HttpSession(config).send(secure).body, "ok");
    }

    // Counted only once the block above has ended, with the TLS server stopped.
    int opens = 0;
    // The alignment lets the start of the buffer be read as an inotify_event.
    alignas(inotify_event) char buffer[4096];
    // Each record is an inotify_event followed by len bytes of name; for a watch on a file, len is
    // 0, so p moves by sizeof(inotify_event) per event.
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n; p += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(p)->len)
            if (reinterpret_cast<inotify_event*>(p)->mask & IN_OPEN) ++opens;
    ::close(watch);
    // One open for three requests: the bundle's certificates were parsed once and kept.
    EXPECT_EQ(opens, 1);
}

TEST(HttpSession, AHeaderWithALineBreakOrNulIsRefusedBeforeSending) {
    LocalServer s;
    int requests = 0;
    s.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("ok", "text/plain");
    });
    s.start();
    // Line breaks in a value or name, a bare CR or LF, a NUL and an empty name. The NUL value is
    // built with an explicit length of 5, since a string built from the literal alone would end at
    // the NUL and hold only "abc".
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"X-Device-Id", "abc\r\nX-Injected: 1"}, {"X-Device-Id", "abc\nX-Injected: 1"},
        {"X-Device-Id", "abc\rX"},               {"X-Device-Id", std::string("abc\0X", 5)},
        {"X-A\r\nX-Injected", "1"},              {"", "1"},
    };
    for (const auto& [name, value] : bad) {
        HttpRequest r;
        r.url = s.url("/");
        r.headers = {{name, value}};
        try {
            HttpSession().send(r);
            ADD_FAILURE() << "sent " << name;
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
        }
    }
    // No bad request reached the server, so each was refused before any byte was sent.
    EXPECT_EQ(requests, 0);
    // Spaces and tabs inside a value are accepted.
    EXPECT_TRUE(HttpRequest::isHeaderText("ABC-123 with spaces\tand tabs"));
}

// A 503 comes back as a reply with that status, not as an HttpError.
TEST(HttpSession, ErrorStatusesAreReplies) {
    LocalServer s;
    s.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    s.start();
    HttpRequest r;
    r.url = s.url("/gone");
    EXPECT_EQ(HttpSession().send(r).status, 503);
}

TEST(HttpSession, ReplyLongerThanTheLimitFailsWhetherItsLengthIsAnnouncedOrNot) {
    LocalServer s;
    const std::string big(64 * 1024, 'x');
    s.server.Get("/announced",
                 [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
    s.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
            sink.write(big.data(), big.size());
            sink.done();
            return true;
        });
    });
    s.start();
    for (const char* path : {"/announced", "/chunked"}) {
        HttpRequest r;
        r.url = s.url(path);
        // A limit equal to the body's 65536 bytes passes; one byte less must fail, whether the
        // length was announced with Content-Length or the body came in chunks.
        r.maxBodyBytes = big.size();
        EXPECT_EQ(HttpSession().send(r).body.size(), big.size()) << path;  // exactly the limit is fine
        r.maxBodyBytes = big.size() - 1;
        try {
            HttpSession().send(r);
            ADD_FAILURE() << path << " was read whole";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::Transport) << path;
            EXPECT_EQ(e.curlCode(), 63 /* CURLE_FILESIZE_EXCEEDED */) << path;
        }
    }
}

// Serves "/huge" (announcing 10^15 bytes) and "/endless" (chunked, never
// done), each sent as fast as the client reads until it goes.
void serveWithoutEnd(LocalServer& s) {
    // Static, so the capture-less providers can use it and it outlives the server's handler
    // threads.
    static const std::string block(16 * 1024, 'x');
    s.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
        // The announced length is never reached: each call writes 16 KiB, and returning write's
        // result ends the provider once the client has gone.
        res.set_content_provider(
            std::size_t{1'000'000'000'000'000}, "text/plain",
            [](size_t, size_t, httplib::DataSink& sink) { return sink.write(block.data(), block.size()); });
    });
    // Never calls done, so the chunked body has no end.
    s.server.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "text/plain", [](size_t, httplib::DataSink& sink) { return sink.write(block.data(), block.size()); });
    });
}

TEST(HttpSession, AReplyOverItsCapFailsWhateverLengthItAnnounces) {
    LocalServer s;
    serveWithoutEnd(s);
    s.start();
    HttpSessionConfig config;
    config.resourceTimeout = 5s;  // ends the case should the cap not
    struct Case {
        const char* path;
        std::optional<std::size_t> cap;  // the session's own when none
    } cases[] = {{"/huge", 64 * 1024}, {"/huge", std::nullopt}, {"/endless", 64 * 1024}, {"/endless", std::nullopt}};
    for (const auto& c : cases) {
        // The cap in force: the request's own, or the session's maxBodyBytes when the request sets
        // none.
        const std::size_t cap = c.cap.value_or(config.maxBodyBytes);
        SCOPED_TRACE(std::string(c.path) + " cap " + std::to_string(cap));
        LogCapture log;
        HttpRequest r;
        r.url = s.url(c.path);
        r.maxBodyBytes = c.cap;
        try {
            HttpSession(config).send(r);
            ADD_FAILURE() << "read whole";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
            EXPECT_EQ(e.curlCode(), 63 /* CURLE_FILESIZE_EXCEEDED */);
        }
        // The log names the method, the URL and the cap that was exceeded.
        EXPECT_TRUE(log.contains("[Kavri][http] GET " + r.url + ": reply over " + std::to_string(cap) +
                                 " bytes, request ended"));
    }
}

TEST(HttpSession, AReplyStillArrivingAtTheWholeLimitEnds) {
    LocalServer s;
    // Ten bytes every 20 ms, without end.
    s.server.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(20ms);
            return sink.write("0123456789", 10);
        });
    });
    s.start();
    LogCapture log;
    HttpRequest r;
    // The query is there to show that neither the error text nor the log repeats it.
    r.url = s.url("/trickle") + "?token=secret";
    r.timeout = 60s;  // bytes keep coming: only the whole limit can end it
    r.totalTimeout = 300ms;
    try {
        HttpSession().send(r);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::TimedOut);
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
    // The logged URL ends at the path followed by "…", so the query with its token is left out.
    EXPECT_TRUE(log.contains("[Kavri][http] GET " + s.url("/trickle") +
                             "…: reply not complete within 300 ms, request ended"));
}

TEST(HttpSession, RefusedConnectionIsTransportError) {
    // Bound and then closed, so the port is free and a connection to it is refused.
    RawListener closed;
    const int port = closed.port;
    close(closed.fd);
    closed.fd = -1;
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    try {
        HttpSession().send(r);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    }
}

TEST(HttpSession, SilentPeerTimesOutAfterRequestLimit) {
    RawListener hang;  // accepts into the backlog, never answers
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(hang.port) + "/";
    r.timeout = 150ms;
    const auto start = std::chrono::steady_clock::now();
    try {
        HttpSession().send(r);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::TimedOut);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    // The 10 ms of slack below the 150 ms limit allows for timer granularity; the upper bound
    // shows the request did not wait for some longer default.
    EXPECT_GE(took, 140ms);
    EXPECT_LT(took, 2s);
}

TEST(HttpSession, GarbageReplyIsNotHttp) {
    RawListener l;
    // The peer reads the request, answers with text that is not HTTP and closes; either NotHttp or
    // Transport is accepted as the outcome.
    std::thread peer([&] {
        int c = accept(l.fd, nullptr, nullptr);
        char buf[512];
        (void)!read(c, buf, sizeof buf);
        const char junk[] = "SSH-2.0-OpenSSH_9.2\r\nnot http at all\r\n\r\n";
        (void)!write(c, junk, sizeof junk - 1);
        close(c);
    });
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(l.port) + "/";
    try {
        HttpSession().send(r);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_TRUE(e.kind() == HttpError::Kind::NotHttp || e.kind() == HttpError::Kind::Transport);
    }
    peer.join();
}

TEST(HttpSession, StopTokenCancelsAWaitingRequest) {
    RawListener hang;
    // Atomic because the task's thread writes it while the test thread reads it.
    std::atomic<int> kind{-1};
    Task t("the test loop", [&](std::stop_token st) {
        HttpRequest r;
        r.url = "http://127.0.0.1:" + std::to_string(hang.port) + "/";
        try {
            HttpSession().send(r, st);
        } catch (const HttpError& e) {
            kind = static_cast<int>(e.kind());
        }
    });
    // Gives the request time to connect and start waiting for a reply before the stop.
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    // Requests a stop through the token and joins; the request must end as Cancelled well within 1
    // s.
    t.cancelAndJoin();
    EXPECT_EQ(kind, static_cast<int>(HttpError::Kind::Cancelled));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpSession, WorkWhileTheReplyIsAwaitedRunsOnceBeforeTheReply) {
    // The server answers only once the hook has run (or, should it never
    // run, after a long while), so the request surely waits for its reply.
    LocalServer s;
    std::promise<void> hookRan;
    auto released = hookRan.get_future().share();
    // Holds the reply until the hook has run, so the body cannot arrive before awaitingReply is
    // called.
    s.server.Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
        released.wait_for(30s);
        res.set_content("reply", "text/plain");
    });
    std::promise<void> endOfTest;
    auto ended = endOfTest.get_future().share();
    s.server.Get("/held", [ended](const httplib::Request&, httplib::Response& res) {
        ended.wait_for(30s);
        res.set_content("late", "text/plain");
    });
    s.start();

    HttpRequest r;
    r.url = s.url("/slow");
    int calls = 0;
    bool bodyBeforeHook = false;
    r.awaitingReply = [&] {
        // Only the first call sets the promise; a second set_value would throw, and calls counts
        // any further calls.
        if (++calls == 1) hookRan.set_value();
    };
    std::string body;
    body.reserve(64);
    r.bodyInto = &body;
    // Records whether any body arrived while the hook had not yet run.
    r.bodyArrived = [&](const HttpResponse&, std::size_t) { bodyBeforeHook = bodyBeforeHook || calls == 0; };
    HttpSession().send(r);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(bodyBeforeHook);
    EXPECT_EQ(body, "reply");

    // What the hook throws ends the request and comes out as it was thrown.
    HttpRequest failing;
    failing.url = s.url("/held");
    // The exception leaves send as thrown, not wrapped in an HttpError.
    failing.awaitingReply = [] { throw std::logic_error("the caller's own"); };
    try {
        HttpSession().send(failing);
        ADD_FAILURE() << "the request went on";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "the caller's own");
    }
    // Releases the /held handler so the server's stop does not wait out its 30 s.
    endOfTest.set_value();
}

// The caller's string is reserved to the room of each case and its data pointer recorded; send
// must write the body into it without reallocating, replacing the old contents, while the returned
// reply's body stays empty.
TEST(HttpSession, ABodyReceivedIntoTheCallersRoomNeverMovesAndStaysTheCallers) {
    const std::string block(16 * 1024, 'x');  // outlives the server's threads
    LocalServer s;
    constexpr std::size_t blocks = 24;
    s.server.Get("/announced", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(blocks * block.size(), "text/plain", [&](size_t, size_t, httplib::DataSink& sink) {
            return sink.write(block.data(), block.size());
        });
    });
    s.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        // sent counts calls; after 24 blocks the provider ends the chunked body.
        res.set_chunked_content_provider("text/plain", [&, sent = std::size_t{0}](size_t, httplib::DataSink& sink) mutable {
            if (++sent > blocks) {
                sink.done();
                return true;
            }
            return sink.write(block.data(), block.size());
        });
    });
    // Announces 24 blocks but writes only the first, at offset 0, and then returns false, so the
    // connection ends short of the announced length.
    s.server.Get("/cut", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(blocks * block.size(), "text/plain",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     return offset == 0 && sink.write(block.data(), block.size());
                                 });
    });
    s.start();

    const std::size_t whole = blocks * block.size();
    struct Case {
        const char* path;
        std::size_t room;
        std::size_t announced;  // 0: no length announced
        std::optional<std::size_t> kept;  // bytes in the room once the request ended; none: some, within it
        int curlCode;           // of the HttpError it ends in; 0: a reply
    } cases[] = {
        {"/announced", whole, whole, whole, 0},
        {"/chunked", whole, 0, whole, 0},  // would have outgrown a body sized by its first pieces
        {"/cut", whole, whole, block.size(), 18 /* CURLE_PARTIAL_FILE */},
        {"/announced", whole - 1, whole, 0, 63 /* CURLE_FILESIZE_EXCEEDED */},  // refused before its body
        {"/chunked", whole - 1, 0, std::nullopt, 63},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " room " + std::to_string(c.room));
        std::string into = "left from before";
        // reserve may give more than asked, so the assertion checks that the room is exactly
        // c.room before relying on it.
        into.reserve(c.room);
        ASSERT_EQ(into.capacity(), c.room);
        const char* const room = into.data();
        HttpRequest r;
        r.url = s.url(c.path);
        r.timeout = 30s;
        r.bodyInto = &into;
        std::size_t arrivals = 0;
        // Called as the body begins to arrive, with the reply's status, an empty body and the
        // announced length: 0 when the reply is chunked.
        r.bodyArrived = [&](const HttpResponse& reply, std::size_t announced) {
            ++arrivals;
            EXPECT_EQ(into.data(), room);
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body.empty());
            EXPECT_EQ(announced, c.announced);
        };
        try {
            const auto reply = HttpSession().send(r);
            EXPECT_EQ(c.curlCode, 0);
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body.empty());
        } catch (const HttpError& e) {
            EXPECT_EQ(e.curlCode(), c.curlCode);
        }
        EXPECT_EQ(into.data(), room);  // the caller's still, where it was, whatever the outcome
        if (c.kept)
            EXPECT_EQ(into.size(), *c.kept);
        else
            EXPECT_TRUE(!into.empty() && into.size() < c.room);
        // Only 'x' remains: the earlier "left from before" text was replaced, not appended to.
        EXPECT_EQ(into.find_first_not_of('x'), std::string::npos);
        // The callback ran exactly where bytes landed in the room.
        EXPECT_EQ(arrivals > 0, !into.empty());
    }
}

TEST(HttpSession, PercentEncodingKeepsOnlyLettersAndDigits) {
    // Everything but ASCII letters and digits is encoded in upper-case hex, one escape per UTF-8
    // byte, so "é" becomes two escapes.
    EXPECT_EQ(percentEncodeAlnum("Proxy Group/1"), "Proxy%20Group%2F1");
    EXPECT_EQ(percentEncodeAlnum("a-b_c.d~"), "a%2Db%5Fc%2Ed%7E");
    EXPECT_EQ(percentEncodeAlnum("é"), "%C3%A9");

    // A path segment keeps the unreserved characters as they are.
    EXPECT_EQ(percentEncodePathSegment("a-b_c.d~Z9"), "a-b_c.d~Z9");
    // A path segment encodes "/", "?", "#", space and "%", so a value can add no segment, query or
    // fragment.
    EXPECT_EQ(percentEncodePathSegment("t/../x?y#z %"), "t%2F..%2Fx%3Fy%23z%20%25");
    EXPECT_EQ(percentEncodePathSegment("é+"), "%C3%A9%2B");
    // A segment of exactly "." or ".." is encoded in full so it cannot act as a dot segment; "..."
    // is none and stays as it is.
    EXPECT_EQ(percentEncodePathSegment(".."), "%2E%2E");
    EXPECT_EQ(percentEncodePathSegment("."), "%2E");
    EXPECT_EQ(percentEncodePathSegment("..."), "...");
}
