/*
 * Serves a line-based remote control protocol to one TCP client at a time. A new connection gets
 * its own session. Received bytes go through ReadClient into that session, and its answers come
 * back through Send to the socket. The socket pointer and the session are set together and given
 * up together in DropClient, which can run in the middle of a session call. The owner must call
 * InstrumentChanged when the instrument moves on, or a waiting session stays stopped.
 */
#include "uScpiServer.h"

#include "uScpiSession.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

std::string PeerName(const QTcpSocket* Socket)
{
    return Socket->peerAddress().toString().toStdString() + " port " +
           std::to_string(Socket->peerPort());
}

} // namespace

TScpiServer::TScpiServer(TScpiInstrument& Instrument, std::string Idn, QObject* Parent)
    : QObject(Parent), FInstrument(Instrument), FIdn(std::move(Idn)), FServer(new QTcpServer(this))
{
    connect(FServer, &QTcpServer::newConnection, this, &TScpiServer::OnNewConnection);
}

TScpiServer::~TScpiServer()
{
    if (FClient) {
        // Disconnecting first keeps the signal raised by abort from calling DropClient on an
        // object that is being destroyed.
        FClient->disconnect(this);
        FClient->abort();
    }
}

bool TScpiServer::Listen(const std::string& Address, std::uint16_t Port)
{
    QHostAddress Host;
    if (!Host.setAddress(QString::fromStdString(Address))) {
        Log("Remote control: \"" + Address + "\" is not an IP address.", false);
        return false;
    }
    if (!FServer->listen(Host, Port)) {
        Log("Remote control: cannot listen on " + Address + " port " + std::to_string(Port) + ": " +
                FServer->errorString().toStdString(),
            false);
        return false;
    }
    // Port() gives the port really bound, so a request for port 0 logs the number the system
    // picked.
    Log("Remote control: listening on " + Address + " port " + std::to_string(this->Port()) + ".",
        true);
    if (!Host.isLoopback())
        Log("Remote control: listening on " + Address +
                ", not the loopback address: anyone who reaches this port can drive the "
                "instrument.",
            false);
    return true;
}

std::uint16_t TScpiServer::Port() const
{
    return FServer->serverPort();
}

void TScpiServer::OnNewConnection()
{
    while (QTcpSocket* Socket = FServer->nextPendingConnection()) {
        if (FClient) {
            Log("Remote control: refused " + PeerName(Socket) + ": " + FClientName +
                    " is connected (one client at a time).",
                false);
            Socket->write("Refused: another client is connected (one client at a time).\n");
            Socket->disconnectFromHost();
            connect(Socket, &QTcpSocket::disconnected, Socket, &QObject::deleteLater);
            continue;
        }
        FClient = Socket;
        FClientName = PeerName(Socket);
        // With a bounded read buffer, a client that sends while the session waits is held back by
        // TCP itself.
        FClient->setReadBufferSize(ReadChunk);
        FSession = std::make_unique<TScpiSession>(FInstrument, FIdn);
        FSession->OnAnswer = [this](const std::string& Text) { Send(Text); };
        connect(FClient, &QTcpSocket::readyRead, this, &TScpiServer::ReadClient);
        connect(FClient, &QTcpSocket::disconnected, this, [this] { DropClient(""); });
        Log("Remote control: " + FClientName + " connected.", true);
    }
}

void TScpiServer::ReadClient()
{
    char Buffer[4096];
    // Receive can start a wait or drop the client, so all conditions are tested again before each
    // read.
    while (FClient && FSession && !FSession->Waiting() && FClient->bytesAvailable() > 0) {
        const qint64 n = FClient->read(Buffer, sizeof Buffer);
        if (n <= 0)
            break;
        FSession->Receive(std::string_view(Buffer, static_cast<std::size_t>(n)));
    }
}

void TScpiServer::Send(const std::string& Text)
{
    if (!FClient)
        return;
    FClient->write(Text.data(), static_cast<qint64>(Text.size()));
    // The check follows the write, so one answer can pass the limit before the client is dropped.
    if (FClient->bytesToWrite() > MaxPendingOutput)
        DropClient("it does not read its answers");
}

void TScpiServer::DropClient(const std::string& Why)
{
    if (!FClient)
        return;
    QTcpSocket* Socket = FClient;
    // FClient is cleared and the signals cut before abort, so its disconnected signal cannot enter
    // here again.
    FClient = nullptr;
    Socket->disconnect(this);
    if (Why.empty()) {
        Log("Remote control: " + FClientName + " disconnected.", true);
    } else {
        Log("Remote control: " + FClientName + " dropped: " + Why + ".", false);
        Socket->abort();
    }
    Socket->deleteLater();
    if (FSession) {
        FSession->OnAnswer = nullptr;
        FRetired = std::move(FSession);
    }
}

void TScpiServer::InstrumentChanged()
{
    if (!FSession)
        return;
    FSession->Resume();
    // Bytes left in the socket during the wait raise no new readyRead, so they are fetched here.
    ReadClient();
}

void TScpiServer::Log(const std::string& Text, bool Normal)
{
    if (OnLog)
        OnLog(Text, Normal);
}
