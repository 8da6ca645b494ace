// The remote-control socket on the loopback address, with a fake
// instrument: one client at a time, answers, a client that does not read.
// Every wait is a bounded loop over the event loop (the server and the
// clients share this thread).
#include "FakeInstrument.h"
#include "uScpiServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs the event loop until Done, at most Rounds times (a few ms each).
bool Pump(const std::function<bool()>& Done, int Rounds = 2000)
{
    for (int i = 0; i < Rounds; ++i) {
        if (Done())
            return true;
        // The 5 is an upper limit in milliseconds: processEvents returns sooner when no event is
        // left, so Rounds bounds the number of tries and not the time.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // One more check, since the events of the last round may have made the condition true.
    return Done();
}

struct TServerRig
{
    TFakeInstrument Instrument;
    TScpiServer Server{Instrument, "Maker,Model,0,1.2.3"};
    std::vector<std::string> Lines;

    TServerRig()
    {
        Server.OnLog = [this](const std::string& Text, bool) { Lines.push_back(Text); };
        // Port 0 lets the system pick a free port, which the tests then ask for with Port(); a
        // fixed number could clash with another process.
        EXPECT_TRUE(Server.Listen("127.0.0.1", 0));
    }
    bool Logged(const std::string& Part) const
    {
        for (const std::string& L : Lines)
            if (L.find(Part) != std::string::npos)
                return true;
        return false;
    }
};

// A client's next line (without LF), or "" when none came within the bound.
std::string ReadLine(QTcpSocket& Client)
{
    // A blocking wait on the socket would stop the server, which needs this same event loop to
    // answer.
    Pump([&] { return Client.canReadLine(); });
    if (!Client.canReadLine())
        return "";
    std::string Line = Client.readLine().toStdString();
    if (!Line.empty() && Line.back() == '\n')
        Line.pop_back();
    return Line;
}

bool Connect(QTcpSocket& Client, std::uint16_t Port)
{
    Client.connectToHost(QHostAddress::LocalHost, Port);
    return Pump([&] { return Client.state() == QAbstractSocket::ConnectedState; });
}

TEST(ScpiServer, Client_GetsItsAnswers)
{
    TServerRig Rig;
    QTcpSocket Client;
    ASSERT_TRUE(Connect(Client, Rig.Server.Port()));
    Client.write("*IDN?\r\nFREQ 120;FREQ?\nFOO\nSYST:ERR?\n");
    EXPECT_EQ(ReadLine(Client), "Maker,Model,0,1.2.3");
    EXPECT_EQ(ReadLine(Client), "1.200000E+02");
    EXPECT_EQ(ReadLine(Client), "-113,\"Undefined header\"");
    EXPECT_TRUE(Rig.Logged("connected"));
}

TEST(ScpiServer, SecondClient_RefusedWithOneLine_FirstGoesOn)
{
    TServerRig Rig;
    QTcpSocket First, Second;
    ASSERT_TRUE(Connect(First, Rig.Server.Port()));
    // The connected state on the client's side does not prove that the server has taken the
    // connection; this wait makes sure that First holds the place before Second tries.
    ASSERT_TRUE(Pump([&] { return Rig.Server.HasClient(); }));
    // Connect is not used here: the server may refuse and close before a round sees the connected
    // state, and that wait would then fail.
    Second.connectToHost(QHostAddress::LocalHost, Rig.Server.Port());
    EXPECT_EQ(ReadLine(Second), "Refused: another client is connected (one client at a time).");
    EXPECT_TRUE(Pump([&] { return Second.state() == QAbstractSocket::UnconnectedState; }));
    EXPECT_TRUE(Rig.Logged("one client at a time"));
    First.write("*IDN?\n");
    EXPECT_EQ(ReadLine(First), "Maker,Model,0,1.2.3");
}

TEST(ScpiServer, NextClient_StartsWithAFreshSession)
{
    TServerRig Rig;
    {
        QTcpSocket First;
        ASSERT_TRUE(Connect(First, Rig.Server.Port()));
        First.write("FOO\nFUNC:IMP RX\n*IDN?\n");
        // This answer proves that the two lines before it have run, so an error is queued and RX
        // is chosen when First leaves.
        ASSERT_EQ(ReadLine(First), "Maker,Model,0,1.2.3");
        First.disconnectFromHost();
        // Next would be refused while the server still counts First as its client.
        ASSERT_TRUE(Pump([&] { return !Rig.Server.HasClient(); }));
    }
    QTcpSocket Next;
    ASSERT_TRUE(Connect(Next, Rig.Server.Port()));
    Next.write("SYST:ERR?;:FUNC:IMP?\n");
    EXPECT_EQ(ReadLine(Next), "0,\"No error\";CPD");
}

TEST(ScpiServer, WaitingSession_AnswersWhenTheInstrumentIsDone)
{
    TServerRig Rig;
    QTcpSocket Client;
    ASSERT_TRUE(Connect(Client, Rig.Server.Port()));
    Client.write("TRIG:SOUR BUS;*TRG;*OPC?\n*IDN?\n");
    ASSERT_TRUE(Pump([&] { return Rig.Instrument.Triggers == 1; }));
    // A condition that never holds makes Pump run all 20 rounds, which gives an answer sent too
    // early the time to arrive.
    Pump([] { return false; }, 20);
    EXPECT_FALSE(Client.canReadLine());
    // Pending has to be cleared first: InstrumentChanged makes the session look again, and it
    // would find the operation still running.
    Rig.Instrument.Pending = false;
    Rig.Server.InstrumentChanged();
    EXPECT_EQ(ReadLine(Client), "1");
    EXPECT_EQ(ReadLine(Client), "Maker,Model,0,1.2.3");
}

TEST(ScpiServer, ClientThatDoesNotRead_IsDropped)
{
    TServerRig Rig;
    const int Fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // A plain socket, because a QTcpSocket would go on reading into its own buffer inside the
    // event loop and the answers would not pile up.
    ASSERT_GE(Fd, 0);
    const int Small = 4096;
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(Rig.Server.Port());
    To.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(Fd, reinterpret_cast<const sockaddr*>(&To), sizeof To), 0);
    // Each query of 6 bytes asks for an answer of 20, so a round of 1000 can add 20000 bytes of
    // answers. The send must not block, as the server runs in this thread, and must not raise
    // SIGPIPE once the server has closed the connection.
    std::string Queries;
    for (int i = 0; i < 1000; ++i)
        Queries += "*IDN?\n";
    // Queries without ever reading an answer, until the server gives up.
    const bool Dropped = Pump(
        [&] {
            ::send(Fd, Queries.data(), Queries.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            return Rig.Logged("does not read its answers");
        },
        20000);
    ::close(Fd);
    EXPECT_TRUE(Dropped);
    EXPECT_FALSE(Rig.Server.HasClient());
}

TEST(ScpiServer, PortInUse_OneErrorLine)
{
    TServerRig Rig;
    TFakeInstrument Instrument;
    TScpiServer Second(Instrument, "x");
    std::vector<std::string> Errors;
    Second.OnLog = [&](const std::string& Text, bool Normal) {
        if (!Normal)
            Errors.push_back(Text);
    };
    EXPECT_FALSE(Second.Listen("127.0.0.1", Rig.Server.Port()));
    // An ASSERT, because the next line reads Errors[0] and must not run on an empty vector.
    ASSERT_EQ(Errors.size(), 1u);
    EXPECT_NE(Errors[0].find("cannot listen on 127.0.0.1 port"), std::string::npos) << Errors[0];
}

TEST(ScpiServer, BadAddress_OneErrorLine)
{
    TFakeInstrument Instrument;
    TScpiServer Server(Instrument, "x");
    std::vector<std::string> Lines;
    Server.OnLog = [&](const std::string& Text, bool Normal) {
        if (!Normal)
            Lines.push_back(Text);
    };
    EXPECT_FALSE(Server.Listen("localhost; rm -rf", 0));
    EXPECT_EQ(Lines.size(), 1u);
}

} // namespace
