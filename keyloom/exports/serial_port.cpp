// C boundary: serial_port
