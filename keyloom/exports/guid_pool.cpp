// C boundary: guid_pool
