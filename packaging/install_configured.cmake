# Runs at install time, after the QWYN_PKG_* variables are set (see CMakeLists.txt): writes the
# systemd units, the pkg-config file and the demo host's desktop entry with the paths of this installation and installs them.
# CMAKE_INSTALL_PREFIX is the prefix of this install; file(INSTALL) adds DESTDIR itself.

set(prefix "${CMAKE_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${QWYN_PKG_STAGE}")

# The units start the installed qwynctl by its full path; systemd does not search PATH for it.
# QWYN_PKG_PART says which package's files: qwynctl, dev or host.
if(QWYN_PKG_PART STREQUAL "qwynctl")
  set(QWYNCTL "${prefix}/${QWYN_PKG_BINDIR}/qwynctl")
  configure_file("${QWYN_PKG_TOP}/contrib/systemd/qwyn-backup@.service.in" "${QWYN_PKG_STAGE}/qwyn-backup@.service" @ONLY)
  file(INSTALL DESTINATION "${prefix}/${QWYN_PKG_UNITDIR}" TYPE FILE
       FILES "${QWYN_PKG_STAGE}/qwyn-backup@.service" "${QWYN_PKG_TOP}/contrib/systemd/qwyn-backup@.timer")
  # The crontab line names the qwynctl of this installation.
  file(READ "${QWYN_PKG_TOP}/contrib/crontab.example" crontab)
  string(REPLACE "/usr/local/bin/qwynctl" "${QWYNCTL}" crontab "${crontab}")
  file(WRITE "${QWYN_PKG_STAGE}/crontab.example" "${crontab}")
  file(INSTALL DESTINATION "${prefix}/${QWYN_PKG_DOCDIR}/examples" TYPE FILE
       FILES "${QWYN_PKG_STAGE}/crontab.example")
endif()

if(QWYN_PKG_WITH_LIBRARY AND QWYN_PKG_PART STREQUAL "dev")
  set(QWYN_PC_PREFIX "${prefix}")
  set(QWYN_PC_LIBDIR "${QWYN_PKG_LIBDIR}")
  set(QWYN_PC_INCLUDEDIR "${QWYN_PKG_INCLUDEDIR}")
  set(QWYN_PC_VERSION "${QWYN_PKG_VERSION}")
  configure_file("${QWYN_PKG_SOURCE}/qwyn-defaults.pc.in" "${QWYN_PKG_STAGE}/qwyn-defaults.pc" @ONLY)
  file(INSTALL DESTINATION "${prefix}/${QWYN_PKG_LIBDIR}/pkgconfig" TYPE FILE
       FILES "${QWYN_PKG_STAGE}/qwyn-defaults.pc")
endif()

if(QWYN_PKG_WITH_LIBRARY AND QWYN_PKG_PART STREQUAL "host")
  # By its full path, so the menu starts this installation's host whatever PATH holds.
  set(QWYN_HOST "${prefix}/${QWYN_PKG_BINDIR}/qwyn-host")
  configure_file("${QWYN_PKG_TOP}/host/desktop/org.qwyn.QwynHost.desktop.in"
                 "${QWYN_PKG_STAGE}/org.qwyn.QwynHost.desktop" @ONLY)
  file(INSTALL DESTINATION "${prefix}/${QWYN_PKG_DATADIR}/applications" TYPE FILE
       FILES "${QWYN_PKG_STAGE}/org.qwyn.QwynHost.desktop")
endif()
