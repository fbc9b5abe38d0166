# -*- coding: utf-8 -*-
"""Lets pytest import the collection as Ansible does: through Ansible's
collection finder over the folder that holds ansible_collections, which
ansible-test units sets up on its own."""

from pathlib import Path

from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

_AnsibleCollectionFinder(paths=[str(Path(__file__).resolve().parents[5])])._install()
