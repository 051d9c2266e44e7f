# The network layer: the event-driven socket and the ICMP echo backends.
target_sources(tshb_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/event_socket.cpp)
