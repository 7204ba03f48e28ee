"""The release program behind scripts/release: packaging, signing, checking,
the bill of materials, the documents' generated parts and the OpenSSL lock."""
