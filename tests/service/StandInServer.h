#pragma once

#include "StandInConnection.h"

#include <httplib.h>

#include <mutex>
#include <set>
#include <type_traits>

// httplib's Server or SSLServer serving each connection through a StandInConnection, so that
// requests are recorded as sent and answers can be raw, dropped or cut short. Keeps the open
// connections, so that closeConnections() can end them (idle or in the middle of a request)
// before the server's worker threads are joined.
template <typename Base>
class StandInServer : public Base {
public:
    using Base::Base;

    // Ends every open connection and refuses new ones.
    void closeConnections()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closing = true;
        for (StandInConnection* connection : m_connections)
            connection->interrupt();
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        SSL_CTX* tlsContext = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>)
            tlsContext = this->ssl_context();
        const int timeoutMs = static_cast<int>(this->read_timeout_sec_ * 1000 + this->read_timeout_usec_ / 1000);
        StandInConnection connection(sock, tlsContext, timeoutMs);
        if (!track(&connection)) {
            connection.abort();
            return true;
        }
        const int keepAliveMs = static_cast<int>(this->keep_alive_timeout_sec_ * 1000);
        connection.serve(keepAliveMs, [this](httplib::Stream& stream, bool& connectionClosed,
                                             const std::function<void(httplib::Request&)>& setup) {
            return this->process_request(stream, false, connectionClosed, setup);
        });
        untrack(&connection);
        return true; // the connection's destructor closes the socket, after untrack
    }

    bool track(StandInConnection* connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_closing)
            return false;
        m_connections.insert(connection);
        return true;
    }

    void untrack(StandInConnection* connection)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.erase(connection);
    }

    std::mutex m_mutex;
    std::set<StandInConnection*> m_connections;
    bool m_closing = false;
};
