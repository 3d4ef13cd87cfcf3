# Read by cpack while packing. Without a package summary, CPack's DEB
# generator takes every package's description as it stands, its first line
# as the synopsis (otherwise it would put the project's summary in front of
# all three).
unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
