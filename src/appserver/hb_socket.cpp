/*
 * Closes the socket in the destructor, before the base class is destroyed.
 */
#include "appserver/hb_socket.h"

CHBSocket::~CHBSocket() {
    Close();
}

void CHBSocket::OnClose(int /*error*/) {}
