# Units compiled on their own outside the unity batches (paths from the top of the tree): they
# define file-local helpers under the same names as other units of their target, open a namespace
# with a namespace-wide using directive (which makes names of later units in a batch ambiguous),
# or keep file-local types in classes of their own (which GCC reports once the unit is included
# into a batch). A new unit that clashes is added here rather than rewritten.
# network_information.cpp includes <resolv.h>, whose compatibility header defines the macro STATUS
# (renaming the gateway's STATUS enumeration in the units after it in a batch). utils/process.cpp
# names std::chrono::steady_clock Clock, ambiguous beside kx::utils::Clock of utils/clock.cpp.
set(KX_UNITY_EXCLUDED
  bringup/test/devices_bring_up_test.cpp
  kxcloudconnection/src/log_generator.cpp
  kxcloudconnection/test/reporter_test.cpp
  kxdevicemounter/test/settings_reset_trigger_test.cpp
  kxlogger/test/log_line_test.cpp
  kxlogger/test/rotating_log_file_sink_test.cpp
  kxltboxservices/kxbridgeconfigurator/test/configurator_test.cpp
  kxltboxservices/kxinputbutton/test/program_test.cpp
  kxltboxservices/kxltbox/src/mqtt_connection.cpp
  kxltboxservices/kxtovlogger/test/forwarder_test.cpp
  kxsettingsmanager/src/wlan_access_configuration.cpp
  kxsysteminfo/test/readers_test.cpp
  kxdevcycler/test/cycler_program_test.cpp
  kxdevfreezer/test/freezer_program_test.cpp
  kxdevspectrometer/test/spectrometer_program_test.cpp
  kxupdater/src/network_updater.cpp
  kxupdater/src/update_controller.cpp
  libkxgateway/src/network_information.cpp
  libkxgateway/src/utils/process.cpp
  libkxcentrifuge/src/legacy_connection.cpp
  libkxcentrifuge/src/legacy_device.cpp
  libkxdeviceservice/test/device_program_test.cpp
  libkxdeviceservice/test/real_time_period_test.cpp
  libkxfreezer/test/b4874_link_test.cpp
  libkxfreezer/test/serial_connection_test.cpp
  libkxinformationmodel/src/event/event_dao.cpp
  libkxinformationmodel/src/event/generation/alarm_state.cpp
  libkxinformationmodel/src/event/generation/sp.cpp
  libkxinformationmodel/src/logic/alarm_state_to_aggregate_alarm_state_logic.cpp
  libkxinformationmodel/src/logic/controlled_function_alarm_monitor_logic.cpp
  libkxinformationmodel/src/logic/sps_recently_used_logic.cpp
  libkxinformationmodel/src/structure/item.cpp
  libkxinformationmodel/test/contacts_pattern_test.cpp
  libkxinformationmodel/test/device_pattern_test.cpp
  libkxinformationmodel/test/event/event_test.cpp
  libkxinformationmodel/test/event/generation/alarm_state_event_test.cpp
  libkxinformationmodel/test/event/generation/function_event_test.cpp
  libkxinformationmodel/test/event/generation/multi_modal_mode_event_test.cpp
  libkxinformationmodel/test/event/generation/sp_event_test.cpp
  libkxinformationmodel/test/general_information_test.cpp
  libkxinformationmodel/test/logic/logic_sps_recently_used_test.cpp
  libkxinformationmodel/test/logic_alarm_state_to_aggregate_test.cpp
  libkxinformationmodel/test/maintenance_pattern_test.cpp
  libkxinformationmodel/test/pattern_children_test.cpp
  libkxinformationmodel/test/pattern_collection_test.cpp
  libkxinformationmodel/test/symbol_info_test.cpp
  libkxinformationmodel/test/symbol_list_test.cpp
  libkxinformationmodel/test/unit_function_pattern_test.cpp
  libkxinformationmodel/test/value_conversion_test.cpp
  libkxinformationmodel/test/value_test.cpp
  libkxinformationmodelopc/test/server_test.cpp
  libkxinformationmodelopc/test/value_encoding_test.cpp
  libkxmixer/oxa/test/stream_test.cpp
)
