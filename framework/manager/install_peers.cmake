# Install step: the managers' peer table /etc/netmgt/snmpd.peers and, beside
# it, /etc/netmgt/snmpd.smux.conf with the matching smuxpeer lines for the
# SNMP daemon's configuration (includeFile). Each install makes its own
# passwords; both files are readable by their owner only. A pair of files
# already in place is kept, so a running SNMP daemon stays in step with it.
set(netmgt "$ENV{DESTDIR}/etc/netmgt")
if(EXISTS "${netmgt}/snmpd.peers" AND EXISTS "${netmgt}/snmpd.smux.conf")
  message(STATUS "Keeping: ${netmgt}/snmpd.peers and snmpd.smux.conf")
  return()
endif()
file(MAKE_DIRECTORY "${netmgt}")
set(peers "# SMUX peers of the package managers: name identity-OID password\n")
set(smux "# smuxpeer lines matching snmpd.peers; include this file in snmpd.conf\n")
set(n 0)
foreach(name vokfdtnsmuxd voksvrsmuxd vokstorsmuxd voknicsmuxd)
  math(EXPR n "${n} + 1")
  file(READ "/dev/urandom" password LIMIT 12 HEX)
  string(APPEND peers "${name} 1.3.6.1.4.1.48391.100.${n} ${password}\n")
  string(APPEND smux "smuxpeer 1.3.6.1.4.1.48391.100.${n} ${password}\n")
endforeach()
foreach(f snmpd.peers snmpd.smux.conf)
  file(WRITE "${netmgt}/${f}.new" "")
  file(CHMOD "${netmgt}/${f}.new" PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()
file(APPEND "${netmgt}/snmpd.peers.new" "${peers}")
file(APPEND "${netmgt}/snmpd.smux.conf.new" "${smux}")
file(RENAME "${netmgt}/snmpd.peers.new" "${netmgt}/snmpd.peers")
file(RENAME "${netmgt}/snmpd.smux.conf.new" "${netmgt}/snmpd.smux.conf")
message(STATUS "Installing: ${netmgt}/snmpd.peers and snmpd.smux.conf")
