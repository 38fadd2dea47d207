# The plugin packages of this tree (see toolchain.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)

vtl_plugin_package(demo_tcp MODE reactor SOURCES parser.cc)
vtl_plugin_package(demo_udp MODE freestanding SOURCES parser.cc)
vtl_plugin_package(protocols MODE reactor SOURCES parser.cc http2.cc hpack.cc websocket.cc
                   BUILTIN protocols.json)
vtl_plugin_package(dns MODE reactor SOURCES parser.cc BUILTIN dns.json)
vtl_plugin_package(tls MODE reactor SOURCES parser.cc BUILTIN tls.json)
