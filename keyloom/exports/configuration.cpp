// C boundary: configuration
