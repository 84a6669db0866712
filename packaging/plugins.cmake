# The monitoring plugin's definitions for the engines that run it: Icinga 2
# reads its contributed commands from plugins-contrib.d; Nagios and Naemon on
# Debian read <sysconfdir>/nagios-plugins/config. The plugin itself is
# installed by client/, its manual page with the others.
install(FILES icinga2/jex.conf DESTINATION share/icinga2/include/plugins-contrib.d)
# At install time, in the configuration directory of the prefix then in
# force, as install_config.cmake (run just before) worked it out.
install(CODE "
  file(INSTALL \"${CMAKE_CURRENT_SOURCE_DIR}/nagios/jex.cfg\"
       DESTINATION \"\${jex_sysconfdir}/nagios-plugins/config\"
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")
