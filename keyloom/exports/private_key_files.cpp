// C boundary: private_key_files
