# Settings backend (the registry file and the autostart entry) and the single-instance lock.
target_sources(tshb_core PRIVATE reg_file.cpp reg_store.cpp reg_mirror.cpp autostart.cpp
  instance_lock.cpp)
