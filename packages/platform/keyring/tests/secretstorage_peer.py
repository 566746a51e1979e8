"""Another client of the Secret Service for the keyring tests, on python3-secretstorage.

  store SERVICE ACCOUNT HEX         stores the bytes in the default collection, replacing
  store SERVICE ACCOUNT HEX NOTE    adds an item with the extra attribute "note", replacing none
  read SERVICE ACCOUNT              prints "COUNT HEX" of the matching items (the first one's
                                    secret), or "0" when there is none
  count SERVICE ACCOUNT             prints the number of matching items, locked ones included
  lock                              locks the default collection
"""
import sys

import secretstorage


def main():
    connection = secretstorage.dbus_init()
    collection = secretstorage.get_default_collection(connection)
    command = sys.argv[1]
    if command == "lock":
        collection.lock()
        return
    attributes = {"service": sys.argv[2], "account": sys.argv[3]}
    if command == "store":
        note = sys.argv[5] if len(sys.argv) > 5 else None
        if note is not None:
            attributes["note"] = note
        collection.create_item(f"{sys.argv[2]} {sys.argv[3]}", attributes, bytes.fromhex(sys.argv[4]),
                               replace=note is None)
    elif command == "read":
        items = list(collection.search_items(attributes))
        print(f"{len(items)} {items[0].get_secret().hex()}" if items else "0")
    elif command == "count":
        print(len(list(collection.search_items(attributes))))
    else:
        sys.exit(f"unknown command {command}")


main()
