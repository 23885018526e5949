// TemplateInstantiation: not written yet.
