# The fuzz targets, one per codec: the target's name (its harness is
# targets/<name>.cpp, its corpus corpus/<name>/), then the sources the codec
# is made of, relative to src/ (ksdump's dump reader lives beside its tool).
# Read by native/CMakeLists.txt (which builds them) and by CMakeLists.txt
# (which makes each a test).
mvks_fuzz_target(pipe_frame pipe/ReceiveQueue.cpp pipe/PipeFraming.cpp)
mvks_fuzz_target(session_messages sessions/SessionCodec.cpp)
mvks_fuzz_target(tunnel_messages tunnels/TunnelCodec.cpp)
mvks_fuzz_target(recv_entry tunnels/TunnelRecvEntry.cpp tunnels/TunnelCodec.cpp)
mvks_fuzz_target(endpoint_text common/EndpointRecord.cpp common/GuidText.cpp)
mvks_fuzz_target(log_prefix logging/LineFormat.cpp)
mvks_fuzz_target(log_hexdump logging/LineFormat.cpp)
mvks_fuzz_target(dump_lines datadump/DumpFormat.cpp)
mvks_fuzz_target(dump_reader ../tools/ksdump/DumpTextReader.cpp)
mvks_fuzz_target(dump_header datadump/DumpFormat.cpp)
# miniupnpc's XML parser: its source comes from the bootstrap's prefix (native/).
mvks_fuzz_target(upnp_xml)
