// TScpiServer: remote control over a raw TCP socket. It listens on one
// address and port (the loopback address unless told otherwise), serves
// one client at a time through a TScpiSession and refuses a second one with
// one line. The client's bytes only ever reach the session's command
// table: nothing it sends touches files or starts anything.
//
// A client that stops reading cannot hold up the instrument: the answers
// wait in the socket's output buffer, and when more than MaxPendingOutput
// bytes are waiting the client is dropped with a log line. While the
// session waits for the instrument (*WAI, *OPC?, a triggered fetch) the
// server reads nothing more from the client, so what it holds stays bounded.
//
// Threads: the GUI thread (the instrument's); QTcpServer's events.
#pragma once

#include "uScpiInstrument.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class QTcpServer;
class QTcpSocket;
class TScpiSession;

class TScpiServer : public QObject
{
    Q_OBJECT
public:
    static constexpr std::uint16_t DefaultPort = 5025;
    static constexpr qint64 MaxPendingOutput = 1 << 20;
    static constexpr qint64 ReadChunk = 64 * 1024;

    // Idn: the *IDN? answer. The instrument outlives the server.
    TScpiServer(TScpiInstrument& Instrument, std::string Idn, QObject* Parent = nullptr);
    ~TScpiServer() override;

    // Log lines (Normal false: an error line).
    std::function<void(const std::string&, bool)> OnLog;

    // Starts listening on Address ("127.0.0.1", "::1", "0.0.0.0", ...) and
    // Port (0: a free port). False with one error line when it cannot. An
    // address other than a loopback one writes the warning line that anyone
    // who reaches the port can drive the instrument.
    bool Listen(const std::string& Address, std::uint16_t Port);
    std::uint16_t Port() const;
    bool HasClient() const { return FClient != nullptr; }

    // Call whenever the instrument may have finished an operation (after
    // each display, at the end of a run or correction step): a waiting
    // session goes on.
    void InstrumentChanged();

private:
    void OnNewConnection();
    void ReadClient();
    void DropClient(const std::string& Why);
    void Send(const std::string& Text);
    void Log(const std::string& Text, bool Normal);

    TScpiInstrument& FInstrument;
    std::string FIdn;
    QTcpServer* FServer = nullptr;
    QTcpSocket* FClient = nullptr;
    std::string FClientName;
    std::unique_ptr<TScpiSession> FSession;
    // The last client's session, kept until the next one ends: it may be
    // dropped from inside its own answer.
    std::unique_ptr<TScpiSession> FRetired;
};
