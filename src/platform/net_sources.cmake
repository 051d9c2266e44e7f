# The network layer: the event-driven socket and the ICMP echo methods.
target_sources(tshb_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/echo_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_socket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp_echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp_helper_echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp_packet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icmp_socket_echo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/name_resolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socket_reactor.cpp)
