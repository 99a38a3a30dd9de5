// keyloom: serial_port
