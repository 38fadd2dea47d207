# The plugin packages of this tree (see toolchain.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/toolchain.cmake)

vtl_plugin_package(demo_tcp MODE reactor SOURCES parser.cc)
vtl_plugin_package(demo_udp MODE freestanding SOURCES parser.cc)
vtl_plugin_package(protocols MODE reactor SOURCES parser.cc http2.cc hpack.cc websocket.cc
                   BUILTIN protocols.json)
vtl_plugin_package(dns MODE reactor SOURCES parser.cc BUILTIN dns.json)
vtl_plugin_package(tls MODE reactor SOURCES parser.cc BUILTIN tls.json)
vtl_plugin_package(ldap MODE reactor SOURCES parser.cc BUILTIN ldap.json)
vtl_plugin_package(thrift MODE reactor SOURCES parser.cc BUILTIN thrift.json)
vtl_plugin_package(dubbo MODE reactor SOURCES parser.cc BUILTIN dubbo.json)
vtl_plugin_package(postgresql MODE reactor SOURCES parser.cc BUILTIN postgresql.json)
vtl_plugin_package(mysql MODE reactor SOURCES parser.cc BUILTIN mysql.json)
vtl_plugin_package(redis MODE reactor SOURCES parser.cc BUILTIN redis.json)
vtl_plugin_package(memcached MODE reactor SOURCES parser.cc BUILTIN memcached.json)
vtl_plugin_package(mqtt MODE reactor SOURCES parser.cc BUILTIN mqtt.json)
vtl_plugin_package(nats MODE reactor SOURCES parser.cc BUILTIN nats.json)
vtl_plugin_package(amqp MODE reactor SOURCES parser.cc BUILTIN amqp.json)
