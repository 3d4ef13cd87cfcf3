#include "family.h"

namespace nemlo::cli {

const Family kSerialFamily{
    .open_port = &serial::open_port,
    .close_port = &serial::close_port,
    .hello = &serial::hello,
    .measure = &serial::measure,
    .lock_result = &serial::lock_result,
    .start_stream = &serial::start_stream,
    .stop_stream = &serial::stop_stream,
    .get_stream_measure = &serial::get_stream_measure,
    .read_parameter = &serial::read_parameter,
    .write_parameter = &serial::write_parameter,
    .read_custom_parameter = &serial::read_custom_parameter,
    .write_custom_parameter = &serial::write_custom_parameter,
    .flush_to_flash = &serial::flush_to_flash,
    .restore_from_flash = &serial::restore_from_flash,
    .custom_cmd = &serial::custom_cmd,
    .usb = false,
};

const Family kUsbFamily{
    .open_port = &usb::open_port,
    .close_port = &usb::close_port,
    .hello = &usb::hello,
    .measure = &usb::measure,
    .lock_result = &usb::lock_result,
    .start_stream = &usb::start_stream,
    .stop_stream = &usb::stop_stream,
    .get_stream_measure = &usb::get_stream_measure,
    .read_parameter = &usb::read_parameter,
    .write_parameter = &usb::write_parameter,
    .read_custom_parameter = &usb::read_custom_parameter,
    .write_custom_parameter = &usb::write_custom_parameter,
    .flush_to_flash = &usb::flush_to_flash,
    .restore_from_flash = &usb::restore_from_flash,
    .custom_cmd = &usb::custom_cmd,
    .usb = true,
};

}  // namespace nemlo::cli
